// The Claude commands as the UI invokes them: through a catalogue and the dispatcher, with the
// meters' state registered, against the fake service.
#include <gtest/gtest.h>

#include "commands/claude_commands.hpp"
#include "fixture.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"

namespace {

using claude_test::FakeClaude;
using nlohmann::json;

// The commands run here by name, through the same lookup and argument decoding that a call from
// the UI takes. The state registry starts empty, and each test decides when st_ is put into it.
class ClaudeCommands : public claude_test::ClaudeTest {
 protected:
  ClaudeCommands() {
    commands::register_claude_commands(cat_);
    use_peer(peer_);
    ctx_.app = app_;
    // The context holds only a pointer, so state registered later in a test is visible to the next
    // call without building the context again.
    ctx_.states = &states_;
    ctx_.executor = runtime_.executor();
  }
  // ok and the answer's JSON text, or not ok and the error text.
  std::pair<bool, std::string> call(const std::string& name, std::string payload = "{}") {
    auto r = testing_support::invoke(cat_, ctx_, name, std::move(payload));
    if (r.ok) return {true, r.json};
    // An error arrives as a JSON string. Parsing removes its quotes and escapes, while a
    // successful answer stays raw JSON text, so a command without a result reads "null".
    return {false, json::parse(r.json).get<std::string>()};
  }
  commands::Catalogue cat_;
  commands::Context ctx_;
  platform::StateRegistry states_;
  std::shared_ptr<testing_support::FakeApp> app_ = std::make_shared<testing_support::FakeApp>();
  FakeClaude peer_;
};

// The names and keys are the contract with the UI: a renamed command or argument would break its
// calls without any compile error.
TEST_F(ClaudeCommands, FormsAndKeys) {
  for (const char* name :
       {"claude_code_usage", "claude_oauth_login", "claude_oauth_status", "claude_oauth_logout", "claude_web_login"}) {
    const commands::Entry* e = cat_.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->form, commands::Form::async) << name;
    // Only arguments read from the payload are collected. Those that the dispatcher supplies
    // itself are no concern of the caller.
    std::vector<std::string> json_keys;
    for (const auto& a : e->args)
      if (a.source == commands::Source::json) json_keys.push_back(a.key);
    EXPECT_EQ(json_keys,
              std::string(name) == "claude_web_login" ? std::vector<std::string>{"email"} : std::vector<std::string>{})
        << name;
  }
}

TEST_F(ClaudeCommands, AnswersThroughTheDispatcher) {
  // Without the state registered the command says so rather than crashing.
  EXPECT_FALSE(call("claude_oauth_status").first);
  // From here on the same call that failed above finds its state. With no credentials stored, the
  // status is a plain "not signed in", but the usage call is an error.
  states_.manage(st_);
  EXPECT_EQ(call("claude_oauth_status"), std::make_pair(true, std::string(R"({"loggedIn":false})")));
  EXPECT_EQ(call("claude_code_usage"), std::make_pair(false, std::string("로그인이 필요합니다")));

  write_cli("a", "r");
  // The scripted answer has just one window, so the other three fields must appear as null instead
  // of being left out, and the service's snake_case names become camelCase.
  peer_.script("GET", "/api/oauth/usage",
               json::array({{{"status", 200}, {"body", R"({"seven_day_opus":{"utilization":3,"resets_at":"t"}})"}}}));
  EXPECT_EQ(
      call("claude_code_usage"),
      std::make_pair(
          true,
          std::string(
              R"({"fiveHour":null,"sevenDay":null,"sevenDayOpus":{"utilization":3,"resetsAt":"t"},"extraUsage":null})")));

  // The default payload "{}" has no email. The check asks only that the error names the missing
  // key, not for its exact wording.
  auto missing = call("claude_web_login");
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("email"), std::string::npos) << missing.second;

  // With no view available, signing out still succeeds, but the web sign-in needs its window and
  // passes the reason on.
  views_->create_error = "no display";
  EXPECT_EQ(call("claude_oauth_logout"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("claude_web_login", R"({"email":"me@example.com"})"),
            std::make_pair(false, std::string("웹뷰 열기 실패: no display")));
}

TEST_F(ClaudeCommands, BrowserSignIn) {
  states_.manage(st_);
  claude_test::FakeOpener opener(peer_, "ok");
  // The state keeps a bare pointer, so the opener has to outlive the sign-in call below.
  st_->opener = &opener;
  // The captured text is thrown away. This only keeps the sign-in's messages out of the test
  // output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("claude_oauth_login"), std::make_pair(true, std::string(R"({"loggedIn":true})")));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(call("claude_oauth_status"), std::make_pair(true, std::string(R"({"loggedIn":true})")));
  // The sign-out page never loads: the command says so, and the program's own sign-in is gone anyway.
  EXPECT_EQ(call("claude_oauth_logout"), std::make_pair(false, std::string("로그아웃 페이지 로드 시간 초과")));
  EXPECT_EQ(call("claude_oauth_status"), std::make_pair(true, std::string(R"({"loggedIn":false})")));
}

}  // namespace
