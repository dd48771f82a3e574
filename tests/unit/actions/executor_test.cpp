/*
 * Drives actions::Executor against fake desktop services and checks the result text, the events
 * sent to the app and the recorded key events. Most tests build a fresh Rig, whose exec runs the
 * execute coroutine to its end and turns the outcome into "ok" or the error text, so success and
 * failure compare as plain strings. Macro tests pass JSON payloads and read what the steps did
 * from the same fakes. Two tests build their own Executor, one to add registrations and one to use
 * an app that never runs main-thread work.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fakes.hpp"
#include "support/log_capture.hpp"

using namespace actions_test;

namespace {

// Fails each time with its tag as the message, so the error text shows which of two instances with
// the same kind was picked.
class NamedAction : public actions::Action {
 public:
  NamedAction(std::string kind, std::string tag) : kind_(std::move(kind)), tag_(std::move(tag)) {}
  std::string_view kind() const override { return kind_; }
  boost::asio::awaitable<actions::ExecResult> execute(const actions::Executor&, std::string_view) const override {
    co_return actions::exec_error(actions::ExecErrorKind::Obs, tag_);
  }

 private:
  std::string kind_, tag_;
};

TEST(ExecErrorText, EveryKindHasItsPrefix) {
  using K = actions::ExecErrorKind;
  // The expected texts are written out by hand, so a kind added to the enum is not covered until
  // it gets a row here.
  const std::pair<K, const char*> cases[] = {
      {K::Launch, "launch failed: x"},
      {K::Hotkey, "hotkey: x"},
      {K::TextInput, "text input: x"},
      {K::Shell, "shell: x"},
      {K::Media, "media: x"},
      {K::Shortcut, "shortcut: x"},
      {K::Obs, "obs: x"},
      {K::Macro, "macro: x"},
      {K::MainThreadDispatch, "main-thread dispatch failed: x"},
      {K::UnknownActionType, "unknown action type: x"},
  };
  for (auto [kind, text] : cases) EXPECT_EQ(actions::ExecError({kind, "x"}).text(), text);
}

TEST(Registry, HoldsTheBuiltInKindsAndTheFirstOfTwoRegistrationsWins) {
  Rig rig;
  for (const char* k : {"url", "image", "shortcut", "openPath", "text", "media", "hotkey", "shell", "launch"})
    EXPECT_NE(rig.executor.find(k), nullptr) << k;
  // "macro" is not found here although the macro tests run that type through execute, so the
  // executor handles it apart from the registered actions.
  EXPECT_EQ(rig.executor.find("macro"), nullptr);

  // The registration list gets the addresses of these two, so they are declared before the
  // executor and outlive it.
  NamedAction first("obs", "first"), second("obs", "second");
  actions::Executor ex(actions::Desktop{rig.app, rig.keyboard, rig.launcher},
                       actions::registration_list({&first, &second}));
  auto r = run(ex.execute("b", "obs", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "obs: first");
}

TEST(Executor, DispatchesByType) {
  Rig rig;
  // Types match by exact case: "Macro" is not "macro". The type is quoted back as given, so an
  // empty one leaves nothing after the prefix.
  EXPECT_EQ(rig.exec("Macro", "{}"), "unknown action type: Macro");
  EXPECT_EQ(rig.exec("", "x"), "unknown action type: ");
  EXPECT_EQ(rig.exec("image", "whatever"), "ok");
  EXPECT_EQ(rig.exec("shortcut", "anything"), "shortcut: only supported on macOS");

  // A colon in the middle, at the start or at the end of the type is enough to send the press out
  // as a plugin event instead of failing as an unknown type.
  for (const char* type : {"com.example.plugin:run", ":start", "end:"}) EXPECT_EQ(rig.exec(type, "", "btn-7"), "ok");
  auto events = rig.app.events();
  // Stops the test here if the count is wrong, because the next lines index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "plugin-execute");
  EXPECT_EQ(events[0].second, R"({"actionType":"com.example.plugin:run","actionValue":"","buttonId":"btn-7"})");
}

TEST(Macro, PayloadErrorsRunNoStep) {
  Rig rig;
  // Rows that name a "text" step would show up in the keyboard log if the step ran before the
  // payload was fully checked. Delays must be whole and not negative: -1 and 1.5 fail with
  // different texts.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "macro: invalid macro payload: missing field `steps`"},
      {"[]", "macro: invalid macro payload: invalid type: sequence, expected struct MacroPayload"},
      {R"({"steps":[{"actionValue":"a"}]})", "macro: invalid macro payload: missing field `actionType`"},
      {R"({"steps":[{"actionType":"text"}]})", "macro: invalid macro payload: missing field `actionValue`"},
      {R"({"steps":[{"actionType":"text","actionValue":"a","delayMs":-1}]})",
       "macro: invalid macro payload: invalid value: integer `-1`, expected u64"},
      {R"({"steps":[{"actionType":"text","actionValue":"a","delayMs":1.5}]})",
       "macro: invalid macro payload: invalid type: floating point `1.5`, expected u64"},
      {R"({"steps":[7]})", "macro: invalid macro payload: invalid type: integer `7`, expected struct MacroStep"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(rig.exec("macro", value), text) << value;
  // For malformed JSON only the prefix is compared, which leaves the rest of the parser's message
  // free.
  EXPECT_TRUE(rig.exec("macro", "{not json").rfind("macro: invalid macro payload: ", 0) == 0);
  // One keyboard served all the payloads above, so an empty log shows that none of them got as far
  // as preparing it.
  EXPECT_TRUE(rig.keyboard.log.empty());
  // No steps is a success, and an unknown field is ignored.
  EXPECT_EQ(rig.exec("macro", R"({"steps":[],"extra":1})"), "ok");
}

TEST(Macro, AFailingStepIsReportedAndTheMacroGoesOn) {
  Rig rig;
  testing_support::LogCapture log;
  testing::internal::CaptureStderr();
  // Step 2 fails on its unknown type; its null delay and the 0 of step 3 are both accepted as
  // delays. The macro as a whole still returns "ok".
  auto r = rig.exec("macro", R"({"steps":[{"actionType":"text","actionValue":"one"},
                                         {"actionType":"nope","actionValue":"x","delayMs":null},
                                         {"actionType":"plug:act","actionValue":"v","delayMs":0},
                                         {"actionType":"text","actionValue":"two"}]})");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string lines = log.text();
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(err, "[macro] step 2 (nope) failed: unknown action type: nope\n");
  EXPECT_NE(lines.find(" WARN vorpane_desktop_lib: macro step failed step=2 action_type=nope error=unknown action "
                       "type: nope\n"),
            std::string::npos)
      << lines;
  // First and last position are equal only if the text occurs once; the check above has already
  // ruled out that it is absent.
  EXPECT_EQ(lines.find("macro step failed"), lines.rfind("macro step failed")) << "one failed step, one line";
  std::vector<std::string> typed;
  // The log also holds "prepare", "open" and "close" entries, so only the typed texts are kept.
  for (auto& e : rig.keyboard.log)
    if (e.rfind("type ", 0) == 0) typed.push_back(e);
  EXPECT_EQ(typed, (std::vector<std::string>{"type one", "type two"}));
  auto events = rig.app.events();
  ASSERT_EQ(events.size(), 1u);
  // The button id is empty although exec passed "b1": a plugin step inside a macro does not carry
  // the id of the pressed button.
  EXPECT_EQ(events[0].second, R"({"actionType":"plug:act","actionValue":"v","buttonId":""})");
}

TEST(Macro, ANestedMacroStopsTheRun) {
  Rig rig;
  // The nested step asks for a 60000 ms delay, so a run that waited before refusing it would hold
  // the test for a minute.
  auto r = rig.exec("macro", R"({"steps":[{"actionType":"text","actionValue":"one"},
                                         {"actionType":"macro","actionValue":"{}","delayMs":60000},
                                         {"actionType":"text","actionValue":"three"}]})");
  EXPECT_EQ(r, "macro: nested macro at step 2 is not allowed");
  // Step one was typed, so the nested macro is refused when its turn comes and not while the
  // payload is read. Steps count from 1 in the message.
  EXPECT_EQ(std::count(rig.keyboard.log.begin(), rig.keyboard.log.end(), "type one"), 1);
  EXPECT_EQ(std::count(rig.keyboard.log.begin(), rig.keyboard.log.end(), "type three"), 0);
}

TEST(Macro, DelaysComeBeforeTheirStep) {
  Rig rig;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.exec("macro", R"({"steps":[{"actionType":"image","actionValue":"","delayMs":120},
                                          {"actionType":"image","actionValue":"","delayMs":80}]})"),
            "ok");
  // The delays add up, the first step's included: 120 + 80 = 200 ms. Only a lower bound is
  // checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

class RefusingApp : public testing_support::FakeApp {
 public:
  bool run = false;  // true: accept the job but drop it without running
  // The job is destroyed unrun when this returns. With false the caller learns of it at once; with
  // true it must notice that the reply can no longer come, or it would wait forever.
  bool run_on_main(std::function<void()>) override { return run; }
};

TEST(MainThreadDispatch, RefusedAndDroppedJobs) {
  RefusingApp app;
  FakeKeyboard kb;
  FakeLauncher l;
  actions::Executor ex(actions::Desktop{app, kb, l});
  auto r = run(ex.execute("b", "text", "hi"));
  // Dispatch failures have their own prefix in place of the "text input" or "hotkey" of the action
  // that was run.
  EXPECT_EQ(r.error().text(), "main-thread dispatch failed: main loop is not running");
  app.run = true;
  r = run(ex.execute("b", "hotkey", "ctrl+a"));
  EXPECT_EQ(r.error().text(), "main-thread dispatch failed: main-thread reply dropped");
  // The keyboard was readied for each press (off the main thread), and no session was opened.
  EXPECT_EQ(kb.log, (std::vector<std::string>{"prepare", "prepare"}));
}

}  // namespace
