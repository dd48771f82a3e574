/*
 * Runs the "hotkey" kind: the text is parsed in the awaiting task, and the key presses go to the
 * main thread as one job.
 */
#include "actions/builtin.hpp"
#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
class HotkeyAction final : public Action {
 public:
  std::string_view kind() const override { return "hotkey"; }
  // The whole value is parsed before any key goes down.
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    auto hotkey = parse_hotkey(value);
    if (!hotkey) co_return exec_error(ExecErrorKind::Hotkey, hotkey.error());
    platform::Keyboard* kb = &ex.keyboard();
    // The job owns the parsed hotkey but only points to the keyboard, which therefore has to
    // outlive it.
    std::function<ExecResult()> work = [kb, h = std::move(*hotkey)] { return press_hotkey_now(*kb, h); };
    auto op = dispatch_to_main_thread(ex, std::move(work));
    co_return co_await std::move(op);
  }
};
}  // namespace

const Action& hotkey_action() {
  static const HotkeyAction a;
  return a;
}

}  // namespace actions
