// hotkey and media: the whole value is parsed before any key goes down, then pressed on the main
// thread. A media key is a hotkey without modifiers.
#include "actions/builtin.hpp"
#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
class KeyAction final : public Action {
 public:
  using Parse = util::Result<Hotkey> (*)(std::string_view value);
  KeyAction(std::string_view kind, Parse parse, ExecErrorKind fails_as)
      : kind_(kind), parse_(parse), fails_as_(fails_as) {}
  std::string_view kind() const override { return kind_; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    auto keys = parse_(value);
    if (!keys) co_return exec_error(fails_as_, keys.error());
    platform::Keyboard* kb = &ex.keyboard();
    std::function<ExecResult()> work = [kb, k = std::move(*keys), e = fails_as_] { return press_keys_now(*kb, k, e); };
    std::function<ExecResult()> ready = [kb, e = fails_as_, at = ex.press_time()] {
      return prepare_keyboard(*kb, e, at);
    };
    auto op = dispatch_to_main_thread(ex, std::move(work), std::move(ready));
    co_return co_await std::move(op);
  }

 private:
  std::string_view kind_;
  Parse parse_;
  ExecErrorKind fails_as_;
};
}  // namespace

const Action& hotkey_action() {
  static const KeyAction a("hotkey", &parse_hotkey, ExecErrorKind::Hotkey);
  return a;
}

const Action& media_action() {
  static const KeyAction a("media", &parse_media_key, ExecErrorKind::Media);
  return a;
}

}  // namespace actions
