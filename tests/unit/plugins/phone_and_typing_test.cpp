// Typing for plug-ins reaches the keyboard on the main thread; toasts and popovers reach every
// subscribed phone session through the link state's channels and are dropped without one.
#include "unit/actions/fakes.hpp"
#include "unit/plugins/fixture.hpp"

namespace plugins_test {
namespace {

// An AppHandle whose main loop has gone away.
class GoneApp : public testing_support::FakeApp {
 public:
  // Reports failure without running the function, so nothing can be typed and the command has to
  // turn the false into an error.
  bool run_on_main(std::function<void()>) override { return false; }
};

// Toasts and popovers use the link state of the base fixture; only the typing test calls
// use_desktop, which swaps in a registry of its own.
class PhoneAndTyping : public PluginsTest {
 protected:
  // Commands from now on see a link state whose executor types on `keyboard` through `app`.
  void use_desktop(std::shared_ptr<platform::AppHandle> app, platform::Keyboard& keyboard) {
    // Executors are added and never replaced, so one handed to an earlier link state lives until
    // the fixture ends.
    executors_.push_back(std::make_unique<actions::Executor>(actions::Desktop{*app, keyboard, launcher_}));
    // On a second call this destroys the registry that ctx_.states still points to until the last
    // line here, so no command may run in between.
    typing_states_ = std::make_unique<platform::StateRegistry>();
    typing_states_->manage(std::make_shared<phone_link::WsServerState>(
        pool_, *executors_.back(), app, std::vector<std::uint8_t>(32, 1), std::string(64, '0')));
    ctx_.states = typing_states_.get();
  }
  actions_test::FakeKeyboard keyboard_;
  actions_test::FakeLauncher launcher_;
  // Declared before typing_states_ and so destroyed after it: the executors outlast the registry
  // whose link state was given one.
  std::vector<std::unique_ptr<actions::Executor>> executors_;
  std::unique_ptr<platform::StateRegistry> typing_states_;
};

TEST_F(PhoneAndTyping, TypingGoesThroughTheKeyboardWithoutThePrefixOfTheTextAction) {
  use_desktop(app_, keyboard_);
  EXPECT_EQ(call("plugin_type_text", R"({"text":""})"), ok("null"));
  EXPECT_TRUE(keyboard_.log.empty());  // nothing posted, no session opened
  EXPECT_EQ(call("plugin_type_text", R"({"text":"héllo, world"})"), ok("null"));
  // One session wraps the whole text, and the log fixes the order of its steps. The text arrives
  // unchanged, é included.
  EXPECT_EQ(keyboard_.log, (std::vector<std::string>{"prepare", "open", "type héllo, world", "close"}));

  // A session that cannot be opened, and below it a failure in mid-typing, both reach the plug-in
  // with the keyboard's own message.
  keyboard_.fail_open = true;
  EXPECT_EQ(call("plugin_type_text", R"({"text":"x"})"), error("no display"));
  keyboard_.fail_open = false;
  keyboard_.fail_on = "type x";
  EXPECT_EQ(call("plugin_type_text", R"({"text":"x"})"), error("simulated failure"));

  // The keyboard is the same as before; only the app differs, so the error can come only from the
  // main loop.
  use_desktop(std::make_shared<GoneApp>(), keyboard_);
  EXPECT_EQ(call("plugin_type_text", R"({"text":"x"})"), error("main loop is not running"));
}

TEST_F(PhoneAndTyping, ToastsAndPopoversReachEveryPhoneAsGiven) {
  // No phone connected: dropped, no error, and a phone that subscribes later sees nothing.
  EXPECT_EQ(call("plugin_emit_toast", R"({"message":"early"})"), ok("null"));
  // Subscribing after the "early" toast is what shows that nothing is stored for later: the first
  // toast received below must be "Saved".
  auto phone1 = state_->toast_tx().subscribe();
  auto phone2 = state_->toast_tx().subscribe();
  auto popovers = state_->popover_tx().subscribe();

  EXPECT_EQ(call("plugin_emit_toast", R"({"message":"Saved","tone":"whatever it is","pluginId":"com.x"})"), ok("null"));
  EXPECT_EQ(call("plugin_emit_toast", R"({"message":"  no tone  "})"), ok("null"));
  // Each subscriber has its own place in the channel, so reading on one phone takes nothing from
  // the other.
  for (auto* phone : {&phone1, &phone2}) {
    auto first = phone->try_recv();
    ASSERT_TRUE(std::holds_alternative<phone_link::PluginToast>(first));
    const auto& t = std::get<phone_link::PluginToast>(first);
    EXPECT_EQ(t.message, "Saved");
    EXPECT_EQ(t.tone, "whatever it is");
    EXPECT_EQ(t.plugin_id, "com.x");
    auto second = phone->try_recv();
    ASSERT_TRUE(std::holds_alternative<phone_link::PluginToast>(second));
    // The spaces around the text are kept, and a tone or plug-in id that was not given stays unset
    // and does not become an empty string.
    EXPECT_EQ(std::get<phone_link::PluginToast>(second).message, "  no tone  ");
    EXPECT_FALSE(std::get<phone_link::PluginToast>(second).tone.has_value());
    EXPECT_FALSE(std::get<phone_link::PluginToast>(second).plugin_id.has_value());
    EXPECT_TRUE(std::holds_alternative<base::Empty>(phone->try_recv()));
  }

  // The button id is not checked against existing buttons, and a popover without rows is still
  // sent.
  EXPECT_EQ(call("plugin_emit_popover", R"({"buttonId":"no-such-button","rows":[]})"), ok("null"));
  EXPECT_EQ(call("plugin_emit_popover",
                 R"({"buttonId":"b1","rows":[{"label":"5h","value":"42%","type":"bar","ratio":0.42}]})"),
            ok("null"));
  auto empty = popovers.try_recv();
  ASSERT_TRUE(std::holds_alternative<phone_link::PluginPopover>(empty));
  EXPECT_EQ(std::get<phone_link::PluginPopover>(empty).button_id, "no-such-button");
  EXPECT_TRUE(std::get<phone_link::PluginPopover>(empty).rows.empty());
  auto one = popovers.try_recv();
  ASSERT_TRUE(std::holds_alternative<phone_link::PluginPopover>(one));
  ASSERT_EQ(std::get<phone_link::PluginPopover>(one).rows.size(), 1u);
  EXPECT_EQ(std::get<phone_link::PluginPopover>(one).rows[0].label, "5h");

  // Rows past a button's bound are refused and reach no phone.
  const std::string value(20u << 20, 'v');
  // The id "b1", the label "l" and the value all count: 2 + 1 + 20971520 = 20971523 bytes, three
  // over the bound.
  EXPECT_EQ(call("plugin_emit_popover", R"({"buttonId":"b1","rows":[{"label":"l","value":")" + value + R"("}]})"),
            error("the popover holds " + std::to_string(2 + 1 + value.size()) +
                  " bytes, more than 20971520; nothing "
                  "was sent"));
  EXPECT_TRUE(std::holds_alternative<base::Empty>(popovers.try_recv()));

  // Rows must be an array; an object fails to decode, and the message names the argument at fault.
  Answer bad = call("plugin_emit_popover", R"({"buttonId":"b1","rows":{}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text.find("invalid args `rows` for command `plugin_emit_popover`"), 0u) << bad;
}

TEST_F(PhoneAndTyping, ABusyPhoneGetsTheNewest128Toasts) {
  auto busy = state_->toast_tx().subscribe();
  // Nothing is read during the loop, so the 200 toasts overrun what the channel keeps for one
  // subscriber.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(call("plugin_emit_toast", R"({"message":")" + std::to_string(i) + R"("})"), ok("null"));
  // The first read reports the loss; reading then goes on from the oldest toast still held.
  auto lag = busy.try_recv();
  ASSERT_TRUE(std::holds_alternative<base::Lagged>(lag));
  std::vector<std::string> got;
  for (auto r = busy.try_recv(); std::holds_alternative<phone_link::PluginToast>(r); r = busy.try_recv())
    got.push_back(std::get<phone_link::PluginToast>(r).message);
  ASSERT_EQ(got.size(), 128u);
  // Toasts are numbered 0 to 199, and the newest 128 start at 200 - 128 = 72.
  EXPECT_EQ(got.front(), "72");
  EXPECT_EQ(got.back(), "199");
}

}  // namespace
}  // namespace plugins_test
