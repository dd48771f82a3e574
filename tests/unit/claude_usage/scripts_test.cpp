// The sign-in's page scripts run in a real JavaScript engine (node) against a small stand-in page:
// the fill script finds the field and the button, the organisation script finds the id and reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "claude_usage/common.hpp"
#include "claude_usage/fetch.hpp"
#include "claude_usage/web_login.hpp"
#include "fixture.hpp"

namespace {

using nlohmann::json;

// Each test hands a generated script and a scenario, both written into the test's own temporary
// directory, to the harness under node, and then checks the JSON the harness prints. The scenario
// describes the page: its address, elements, cookie and the replies to its requests.
class PageScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without node reports
    // a skip and not a failure.
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  }
  json run_script(const std::string& script, const json& scenario) {
    claude_test::write_file(dir_.path() / "script.js", script);
    claude_test::write_file(dir_.path() / "scenario.json", scenario.dump());
    // The harness's stderr is joined to its stdout, so a node error lands in the same text, makes
    // the parse below fail and is shown in the test's output.
    std::string cmd = "/usr/bin/node " + std::string(VORPANE_SOURCE_DIR) +
                      "/tests/unit/claude_usage/script_harness.js " + (dir_.path() / "script.js").string() + " " +
                      (dir_.path() / "scenario.json").string() + " 2>&1";
    // When popen fails the pointer is null: the read loop is skipped, pclose is not called, and
    // the empty text ends up as a parse failure.
    std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), &pclose);
    std::string text;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p.get())) text += buf;
    try {
      return json::parse(text);
    } catch (const std::exception&) {
      // ADD_FAILURE marks the test as failed but lets this function return a value. The caller
      // goes on with a null JSON.
      ADD_FAILURE() << text;
      return {};
    }
  }
  storage_test::TempDir dir_;
};

// Two buttons compete here: the form's own submit button "Go" and one outside the form that
// carries the given text. Which of them gets clicked shows whether the script recognised the
// label.
json login_page(const std::string& button_text) {
  return json::array(
      {{{"tag", "form"},
        {"children", json::array({{{"tag", "input"}, {"attrs", {{"type", "email"}}}},
                                  {{"tag", "button"}, {"attrs", {{"type", "submit"}}}, {"text", "Go"}}})}},
       {{"tag", "button"}, {"text", button_text}}});
}

TEST_F(PageScripts, FillScriptFillsAndContinues) {
  // The quote and the backslash would each change a JavaScript string literal if they went in raw,
  // so reading the same address back proves the escaping in a real engine.
  const std::string email = "o'neil\\x@example.com";
  auto out = run_script(claude_usage::login_fill_script(email, "claude.test"),
                        {{"page", login_page("  Continue with email ")}});
  EXPECT_EQ(out["value"], email);
  EXPECT_EQ(out["setterUsed"], true);
  EXPECT_EQ(out["events"], json::array({"focus", "input:insertText:bubbles", "change:bubbles"}));
  // The harness reports the button's text with its spaces, so the label was matched in spite of
  // them.
  EXPECT_EQ(out["clicked"], json::array({"  Continue with email "}));

  // No labelled button: the form's submit button.
  out = run_script(claude_usage::login_fill_script("a@b.c", "claude.test"), {{"page", login_page("Help")}});
  EXPECT_EQ(out["clicked"], json::array({"Go"}));
  // A Korean label.
  out =
      run_script(claude_usage::login_fill_script("a@b.c", "claude.test"), {{"page", login_page("이메일로 계속하기")}});
  EXPECT_EQ(out["clicked"], json::array({"이메일로 계속하기"}));
}

TEST_F(PageScripts, FillScriptLeavesOtherPagesAlone) {
  // Three pages that must stay untouched: another host, a host that merely begins with the site's
  // name, and the site over plain http. The last one gives no host, as in the test above where the
  // fill succeeds, so the protocol alone makes the difference.
  for (json where : {json{{"hostname", "idp.example"}}, json{{"hostname", "claude.test.evil.example"}},
                     json{{"protocol", "http:"}}}) {
    where["page"] = login_page("Continue with email");
    auto out = run_script(claude_usage::login_fill_script("a@b.c", "claude.test"), where);
    EXPECT_EQ(out["value"], "") << where.dump();
    EXPECT_TRUE(out["clicked"].empty());
  }
  // A subdomain of the site counts as the site.
  auto out = run_script(claude_usage::login_fill_script("a@b.c", "claude.test"),
                        {{"hostname", "www.claude.test"}, {"page", login_page("Continue")}});
  EXPECT_EQ(out["value"], "a@b.c");
}

TEST_F(PageScripts, OrganisationScriptFindsTheIdAndReports) {
  const std::string usage = R"({"five_hour":{"utilization":5}})";
  // A path missing from `fetch` stands for a request that fails. The first case also holds the
  // account's own uuid, "acct", and the organisation's "m-1" has to win over it.
  struct Case {
    const char* name;
    json fetch;
    std::string cookie;
    std::string want_hash;  // decoded
  } cases[] = {
      {"membership",
       {{"/api/auth/current_account", R"({"account":{"memberships":[{"organization":{"uuid":"m-1"}}],"uuid":"acct"}})"},
        {"/api/organizations/m-1/usage", usage}},
       "",
       R"(VORPANE_DATA:{"orgId":"m-1","usage":{"five_hour":{"utilization":5}}})"},
      {"uuid found in the text",
       {{"/api/auth/current_account", R"({"x":{"y":{"uuid":"0123abcd-0123-0123-0123-0123456789ab"}}})"},
        {"/api/organizations/0123abcd-0123-0123-0123-0123456789ab/usage", usage}},
       "",
       R"(VORPANE_DATA:{"orgId":"0123abcd-0123-0123-0123-0123456789ab","usage":{"five_hour":{"utilization":5}}})"},
      {"cookie",
       {{"/api/organizations/c-7/usage", usage}},
       "a=1; lastActiveOrg=c-7",
       R"(VORPANE_DATA:{"orgId":"c-7","usage":{"five_hour":{"utilization":5}}})"},
      {"organisation list",
       {{"/api/organizations", R"([{"id":"o-2"}])"}, {"/api/organizations/o-2/usage", usage}},
       "",
       R"(VORPANE_DATA:{"orgId":"o-2","usage":{"five_hour":{"utilization":5}}})"},
      {"nothing", json::object(), "", "VORPANE_ERR:orgId_not_found"},
      {"usage request fails", {{"/api/organizations", R"([{"uuid":"u-1"}])"}}, "", "VORPANE_ERR:Failed to fetch"},
  };
  for (const auto& c : cases) {
    auto out =
        run_script(claude_usage::organisation_script(), {{"fetch", c.fetch}, {"cookie", c.cookie}, {"wait", 100}});
    // A fragment that cannot be decoded turns into "<bad>", which equals no expected text and so
    // fails under the case's name.
    auto decoded = claude_usage::percent_decode_utf8(out["hash"].get<std::string>());
    EXPECT_EQ(decoded.value_or("<bad>"), c.want_hash) << c.name;
  }
}

// A body that came back is reported as data even when it holds an error, as "denied" does here.
// VORPANE_ERR is for a request that got no answer.
TEST_F(PageScripts, UsageScriptReportsTheBodyOrTheFailure) {
  // An organisation id cannot leave its path segment.
  auto out =
      run_script(claude_usage::usage_script("a/../b c"),
                 {{"fetch", {{"/api/organizations/a%2F..%2Fb%20c/usage", R"({"error":"denied"})"}}}, {"wait", 100}});
  EXPECT_EQ(claude_usage::percent_decode_utf8(out["hash"].get<std::string>()),
            std::optional<std::string>(R"(VORPANE_DATA:{"error":"denied"})"));
  out = run_script(claude_usage::usage_script("org"), {{"fetch", json::object()}, {"wait", 100}});
  EXPECT_EQ(claude_usage::percent_decode_utf8(out["hash"].get<std::string>()),
            std::optional<std::string>("VORPANE_ERR:Failed to fetch"));
}

}  // namespace
