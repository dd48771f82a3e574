// The web sign-in's URL rules as a table, its scripts, and whole sign-ins on fake web views; the
// sign-in status and the sign-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "claude_usage/common.hpp"
#include "claude_usage/fetch.hpp"
#include "claude_usage/sign_out.hpp"
#include "claude_usage/web_login.hpp"
#include "claude_usage/web_rules.hpp"
#include "fixture.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace claude_usage;
using claude_test::read_file;
using claude_test::write_file;

// Sets just the label and the address; the other options keep their defaults.
WebViewOptions window(std::string label, std::string url) {
  WebViewOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  return o;
}

// An address belongs to the service when it is https and its host is the site or a subdomain of
// it, whatever its case or port. It counts as signed in when, on top of that, "/login" appears
// nowhere in it, not even in the query or the fragment: "/chats?from=/login" is still not signed
// in.
TEST(ClaudeWebRules, ServiceUrlTable) {
  struct Case {
    std::string url;
    bool service, signed_in;
  } cases[] = {
      {"https://claude.test/new", true, true},
      {"https://CLAUDE.test/chats", true, true},
      {"https://www.claude.test/", true, true},
      {"https://claude.test:8443/x", true, true},
      {"https://claude.test/login", true, false},
      {"https://claude.test/login?next=/chats", true, false},
      {"https://claude.test/chats?from=/login", true, false},
      {"https://claude.test/magic-link#/login", true, false},
      {"http://claude.test/new", false, false},
      {"https://claude.test.evil.example/new", false, false},
      {"https://evilclaude.test/new", false, false},
      {"https://accounts.idp.example/?claude.test", false, false},
      {"https://user@evil.example/claude.test", false, false},
      {"https://evil.example#claude.test", false, false},
      {"javascript:alert('claude.test')", false, false},
      {"about:blank", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_service_url(c.url, "claude.test"), c.service) << c.url;
    EXPECT_EQ(is_signed_in_url(c.url, "claude.test"), c.signed_in) << c.url;
  }
  // User name, password, query and fragment can carry secrets, so they are cut before an address
  // is logged. The port stays.
  EXPECT_EQ(loggable_url("https://user:pw@claude.test/new?token=abc#frag"), "https://claude.test/new");
  EXPECT_EQ(loggable_url("https://claude.test:8443/a/b?q"), "https://claude.test:8443/a/b");
}

// Three outcomes are kept apart: the decoded report, an empty string when the marker is there but
// the rest is not valid UTF-8 (%FF), and nullopt when there is no marker or the page is not the
// service's over https.
TEST(ClaudeWebRules, FragmentReports) {
  struct Case {
    std::string url;
    std::optional<std::string> report;
  } cases[] = {
      {"https://claude.test/#VORPANE_DATA:%7B%22a%22%3A1%7D", "VORPANE_DATA:{\"a\":1}"},
      {"https://claude.test/x#VORPANE_ERR:orgId_not_found", "VORPANE_ERR:orgId_not_found"},
      {"https://claude.test/#VORPANE_ERR:%FF", ""},
      {"https://claude.test/#other", std::nullopt},
      {"https://claude.test/", std::nullopt},
      {"https://idp.example/#VORPANE_DATA:%7B%7D", std::nullopt},
      {"http://claude.test/#VORPANE_DATA:%7B%7D", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fragment_report(c.url, "claude.test"), c.report) << c.url;
}

TEST(ClaudeWebScripts, AddressIsEscapedIntoTheLiteral) {
  EXPECT_EQ(escape_script_text("o'neil\\x@a.b"), "o\\'neil\\\\x@a.b");
  EXPECT_EQ(escape_script_text("a\r\nb@c.d"), "ab@c.d");
  // The address tries to close the literal and add a call of its own. Once escaped, its quotes
  // stay part of the text, and so does everything after them.
  std::string s = login_fill_script("it's@a.b\n');alert(1);//", "claude.test");
  EXPECT_EQ(s.rfind("(function vorpaneClaudeLoginFill(){", 0), 0u);
  EXPECT_NE(s.find("var EMAIL='it\\'s@a.b\\');alert(1);//';"), std::string::npos);
  EXPECT_NE(s.find("var HOST='claude.test';"), std::string::npos);
  // One search string spans the end of the step that uses the domain and the start of the request,
  // so it also pins their order: the POST comes last.
  EXPECT_NE(
      sign_out_script("claude.test").find("path=/;domain=.claude.test'});fetch('/api/auth/logout',{method:'POST'})"),
      std::string::npos);
}

// Plays the user and the site for a whole sign-in: page_reports installs a callback that reacts to
// the scripts the sign-in runs in its window, and sign_in then runs the real coroutine against it.
class WebSignIn : public claude_test::ClaudeTest {
 protected:
  util::Result<void> sign_in(const std::string& email = "me@example.com") {
    return run(claude_web_login(st_, app_, email));
  }
  // The page answers the organisation script with `fragment` once the user has signed in.
  void page_reports(std::string fragment_url) {
    // In time the second branch comes first: the third fill script moves the window to a signed-in
    // address. The sign-in then runs the organisation script, and the first branch answers it by
    // putting the report into the window's address.
    views_->on_evaluate = [this, fragment_url](const std::string& label, const std::string& script) {
      if (label == kLoginLabel && script.find("/api/auth/current_account") != std::string::npos)
        views_->set_url(label, fragment_url);
      // The counter stands last in the condition, so scripts of other kinds or windows do not
      // raise it. Comparing with == makes the page move on once, not again at the fourth fill.
      if (label == kLoginLabel && script.find("vorpaneClaudeLoginFill") != std::string::npos && ++fills_ == 3)
        views_->navigate(label, "https://claude.test/new?x=1");  // the user finished signing in
    };
  }
  std::shared_ptr<testing_support::FakeApp> app_ = std::make_shared<testing_support::FakeApp>();
  // Has to be zero again before another sign-in in the same test, or the count never meets 3 and
  // the user never "finishes".
  std::atomic<int> fills_{0};
};

TEST_F(WebSignIn, SignInStoresTheOrganisationAndFigures) {
  // The 77 is a rate limit stored beforehand. The sign-in has to carry it over while it replaces
  // the figures, the time and the organisation.
  ASSERT_TRUE(save_usage_cache(*st_, PersistState{std::nullopt, 0, 77, std::nullopt}));
  page_reports("https://claude.test/new#VORPANE_DATA:" +
               percent_encode(R"({"orgId":"org-9","usage":{"five_hour":{"utilization":50}}})"));
  testing::internal::CaptureStderr();
  auto r = sign_in();
  // Fetched before the first ASSERT, since a failed ASSERT leaves the test at once and would leave
  // stderr captured.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // The window went to "/new?x=1", yet the log line ends at "/new": the query is kept out of the
  // log.
  EXPECT_NE(err.find("[claude_web] 로그인 감지: https://claude.test/new\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[claude_web] usage 데이터 수신 성공"), std::string::npos);

  ASSERT_FALSE(views_->created.empty());
  const auto& w = views_->created[0];
  EXPECT_EQ(w.label, "claude-web-login");
  EXPECT_EQ(w.url, "https://claude.test/login");
  EXPECT_EQ(w.title, "Sign in to Claude");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(460, 680));
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.always_on_top && w.center && w.visible);
  // 24 tries plus one for the page load the user caused.
  EXPECT_EQ(views_->scripts_of(kLoginLabel).size(), 24u + 1u + 1u);
  EXPECT_EQ(views_->closed, std::vector<std::string>{"claude-web-login"});

  auto cache = load_usage_cache(*st_);
  EXPECT_EQ(cache.web_org_id, std::optional<std::string>("org-9"));
  ASSERT_TRUE(cache.usage);
  EXPECT_EQ(cache.usage->five_hour, (UsageWindow{50, std::nullopt}));
  EXPECT_EQ(cache.rate_limited_until_ms, 77);
  EXPECT_GT(cache.at_ms, 0);
  EXPECT_EQ(app_->events(), (std::vector<std::pair<std::string, std::string>>{{"claude-login-success", "null"}}));
  // No credentials were saved in this test, so the stored organisation id is what makes the status
  // true.
  EXPECT_TRUE(claude_oauth_status(*st_).logged_in);
}

TEST_F(WebSignIn, PageLoadsOfOtherHostsAreLeftAlone) {
  auto fill = login_fill_script("me@example.com", "claude.test");
  // The window is created by hand and the page-load handler called directly, so the scripts seen
  // below come from that handler and not from the sign-in's repeated tries.
  ASSERT_TRUE(views_->create(window(kLoginLabel, "https://claude.test/login")));
  // The site's name in the query does not make this its page, and neither does the right host over
  // http in the next call.
  on_login_page_load(*views_, fill, "https://accounts.idp.example/?claude.test", "claude.test");
  on_login_page_load(*views_, fill, "http://claude.test/login", "claude.test");
  EXPECT_TRUE(views_->scripts_of(kLoginLabel).empty());
  on_login_page_load(*views_, fill, "https://claude.test/login", "claude.test");
  EXPECT_EQ(views_->scripts_of(kLoginLabel), std::vector<std::string>{fill});
}

TEST_F(WebSignIn, FailuresLeaveTheCacheAlone) {
  // `want` is compared as a prefix, because the parse failure goes on with the JSON library's own
  // message. A report from another host is ignored, so it ends in the same time-out as no report.
  struct Case {
    const char* name;
    std::string report_url;
    std::string want;
  } cases[] = {
      {"no organisation", "https://claude.test/new#VORPANE_ERR:orgId_not_found", "orgId_not_found"},
      {"not JSON", "https://claude.test/new#VORPANE_DATA:%7Bnope", "usage 파싱 실패: "},
      {"no report", "https://claude.test/new", "usage 데이터 수신 시간 초과"},
      {"report from another host", "https://idp.example/#VORPANE_DATA:%7B%7D", "usage 데이터 수신 시간 초과"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored afresh for each case, so "org-old" at the end shows that this failed sign-in wrote
    // nothing over it.
    ASSERT_TRUE(save_usage_cache(*st_, PersistState{std::nullopt, 0, 0, "org-old"}));
    // Without this the second case would count on from the first one's fills and never reach a
    // signed-in page.
    fills_ = 0;
    page_reports(c.report_url);
    testing::internal::CaptureStderr();
    auto r = sign_in();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
    // The window has to be gone after a failure as well: one left open would make the next sign-in
    // fail as already open.
    EXPECT_FALSE(views_->exists(kLoginLabel));
    EXPECT_EQ(load_usage_cache(*st_).web_org_id, std::optional<std::string>("org-old"));
  }
  // Checked once after the loop, so it covers the four failures together: none announced a
  // successful sign-in.
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(WebSignIn, WindowStates) {
  // Already open: brought forward, and the call fails without touching it.
  ASSERT_TRUE(views_->create(window(kLoginLabel, "https://claude.test/login")));
  EXPECT_EQ(sign_in().error(), "로그인 창이 이미 열려 있습니다");
  EXPECT_EQ(views_->focused, std::vector<std::string>{"claude-web-login"});
  EXPECT_TRUE(views_->exists(kLoginLabel));
  // Clears the window away so that the next sign-in gets past the check for an open one.
  views_->user_close(kLoginLabel);

  // Closed by the user during the tries.
  views_->on_evaluate = [this](const std::string& label, const std::string&) { views_->user_close(label); };
  EXPECT_EQ(sign_in().error(), "로그인 창이 닫혔습니다");

  // Still on the login page at the deadline: closed by us.
  views_->on_evaluate = nullptr;
  // With no callback nothing ever leaves the login page, so the deadline is certain to be hit; 50
  // ms keeps the wait short.
  st_->timings.login_deadline = std::chrono::milliseconds(50);
  EXPECT_EQ(sign_in().error(), "로그인 시간 초과");
  EXPECT_FALSE(views_->exists(kLoginLabel));

  // From here on creating a window fails with this text, which has to reappear at the end of the
  // error.
  views_->create_error = "no display";
  EXPECT_EQ(sign_in().error(), "웹뷰 열기 실패: no display");
}

// ---- status and sign-out ----

class SignOut : public claude_test::ClaudeTest {
 protected:
  // The site's page running the sign-out script: the fragment it leaves ("" for none).
  std::function<void(const std::string&, const std::string&)> site_answers(std::string fragment) {
    // An empty fragment leaves the address as it was, which the sign-out sees as a request that
    // got no answer. Other scripts are ignored.
    return [this, fragment](const std::string& label, const std::string& script) {
      if (!fragment.empty() && script.find("/api/auth/logout") != std::string::npos)
        views_->set_url(label, "https://claude.test/" + fragment);
    };
  }
};

TEST_F(SignOut, StatusTable) {
  EXPECT_FALSE(claude_oauth_status(*st_).logged_in);
  write_cli("cli", "cli");  // the command-line client's sign-in is not the program's
  EXPECT_FALSE(claude_oauth_status(*st_).logged_in);
  // A credentials file with an empty access token is not a sign-in.
  save_app_credentials(*st_, "", std::nullopt, 0);
  EXPECT_FALSE(claude_oauth_status(*st_).logged_in);
  // The organisation id alone is enough, without figures or a token.
  ASSERT_TRUE(save_usage_cache(*st_, PersistState{std::nullopt, 0, 0, "org"}));
  EXPECT_TRUE(claude_oauth_status(*st_).logged_in);
  EXPECT_EQ(login_state_json({true}).dump(), R"({"loggedIn":true})");
}

TEST_F(SignOut, RemovesTheProgramsSignInOnly) {
  write_cli("cli-a", "cli-r", 5);
  // Kept to compare the whole text afterwards: the sign-out must not rewrite the command-line
  // client's file, not even with equal values.
  const std::string cli_before = read_file(cli_file());
  save_app_credentials(*st_, "own", std::string("own-r"), 1);
  // Valid for another day (86400000 ms), so when the token is gone below, the sign-out removed it
  // and it did not simply expire.
  store_access_token("own", now_ms() + 86400000);
  ASSERT_TRUE(save_usage_cache(*st_, PersistState{ClaudeUsage{}, 5, 99, "org"}));
  ASSERT_TRUE(views_->create(window(kHiddenLabel, "https://claude.test/")));
  // Lets the sign-out page count as loaded; otherwise the sign-out would wait for it and report a
  // time-out.
  views_->pages_load = true;
  views_->on_evaluate = site_answers("#VORPANE_DATA:200");

  EXPECT_TRUE(run(claude_oauth_logout(st_)));
  EXPECT_FALSE(std::filesystem::exists(own_file()));
  EXPECT_EQ(read_file(cli_file()), cli_before);
  EXPECT_EQ(cached_access_token(), std::nullopt);
  // Figures, their time and the organisation are cleared, but the rate limit of 99 outlives the
  // sign-out.
  EXPECT_EQ(load_usage_cache(*st_), (PersistState{std::nullopt, 0, 99, std::nullopt}));
  // The order matters: the hidden window that was already open goes first, then the sign-out's own
  // window once it is done.
  EXPECT_EQ(views_->closed, (std::vector<std::string>{"claude-web-hidden", "claude-web-logout"}));
  ASSERT_EQ(views_->created.size(), 2u);
  EXPECT_EQ(views_->created[1].label, "claude-web-logout");
  EXPECT_EQ(views_->created[1].url, "https://claude.test/");
  EXPECT_FALSE(views_->created[1].visible);
  EXPECT_EQ(views_->scripts_of("claude-web-logout"), std::vector<std::string>{sign_out_script("claude.test")});
  EXPECT_FALSE(claude_oauth_status(*st_).logged_in);
  // The command-line client still signs the fetch in.
  EXPECT_EQ(read_credentials(*st_)->creds.access_token, "cli-a");

  // Nothing signed in and no window possible: still a quiet success.
  views_->create_error = "no display";
  // A window that cannot be opened is not an error here, unlike a page that opens and then never
  // loads, which the next test expects to fail.
  EXPECT_TRUE(run(claude_oauth_logout(st_)));
  EXPECT_FALSE(claude_oauth_status(*st_).logged_in);
}

// The sign-out page as a slow machine loads it, or never does: the script runs only once the page has
// loaded, and the sign-out says it failed when no logout request was answered.
TEST_F(SignOut, WaitsForThePageAndSaysWhenNoLogoutWasAnswered) {
  // `error` is nullopt where the sign-out succeeds. The fragment is decoded before it enters the
  // message, so "TypeError%3A%20Load%20failed" reads "TypeError: Load failed".
  struct Case {
    const char* what;
    bool loads;
    const char* answer;  // the fragment the page's script leaves, "" for none
    std::optional<std::string> error;
  } cases[] = {
      {"answered", true, "#VORPANE_DATA:200", std::nullopt},
      {"never loads", false, "", "로그아웃 페이지 로드 시간 초과"},
      {"request fails", true, "#VORPANE_ERR:TypeError%3A%20Load%20failed",
       "로그아웃 요청 실패: TypeError: Load failed"},
      {"no answer", true, "", "로그아웃 요청 응답 시간 초과"},
  };
  for (const auto& c : cases) {
    views_->pages_load = c.loads;
    views_->on_evaluate = site_answers(c.answer);
    // The fake views outlive each case, so the closed windows are cleared here and the recorded
    // scripts at the end of the loop; the checks then see one sign-out each.
    views_->closed.clear();
    auto r = run(claude_oauth_logout(st_));
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.what;
    // The script list must be empty exactly when the page did not load. The window is closed in
    // either case.
    EXPECT_EQ(views_->scripts_of(kLogoutLabel).empty(), !c.loads) << c.what;
    EXPECT_EQ(views_->closed, std::vector<std::string>{kLogoutLabel}) << c.what;
    views_->all_scripts.clear();
  }

  // Loaded well after the pause: nothing runs before the page is there, then the logout is posted.
  st_->timings.logout_load_deadline = std::chrono::minutes(10);
  views_->pages_load = false;
  views_->on_evaluate = site_answers("#VORPANE_DATA:200");
  // Started in the background instead of through run(), because the test has to load the page
  // while the sign-out is still waiting for it.
  auto done = boost::asio::co_spawn(runtime_.executor(), claude_oauth_logout(st_), boost::asio::use_future);
  while (!views_->exists(kLogoutLabel)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Twenty pauses give a script started by the timer alone ample time to show up, and the next
  // check would catch it.
  std::this_thread::sleep_for(st_->timings.logout_pause * 20);
  EXPECT_TRUE(views_->scripts_of(kLogoutLabel).empty());
  views_->navigate(kLogoutLabel, "https://claude.test/");
  // Blocks until the sign-out has finished, so the script list is complete when it is read.
  EXPECT_TRUE(done.get());
  EXPECT_EQ(views_->scripts_of(kLogoutLabel), std::vector<std::string>{sign_out_script("claude.test")});
}

}  // namespace
