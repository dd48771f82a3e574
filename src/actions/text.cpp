/*
 * Types a button's text. The action copies the text and awaits type_text, which gives the
 * main-thread dispatcher one job that types and another that prepares the keyboard.
 */
#include "actions/builtin.hpp"
#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
class TextAction final : public Action {
 public:
  std::string_view kind() const override { return "text"; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    auto op = type_text(ex, std::string(value));
    co_return co_await std::move(op);
  }
};
}  // namespace

boost::asio::awaitable<ExecResult> type_text(const Executor& ex, std::string value) {
  platform::Keyboard* kb = &ex.keyboard();
  // The job owns the text, so it does not depend on this coroutine's parameter.
  std::function<ExecResult()> work = [kb, value = std::move(value)] { return type_text_now(*kb, value); };
  // The press time is read now, not when the job runs.
  std::function<ExecResult()> ready = [kb, at = ex.press_time()] {
    return prepare_keyboard(*kb, ExecErrorKind::TextInput, at);
  };
  auto op = dispatch_to_main_thread(ex, std::move(work), std::move(ready));
  co_return co_await std::move(op);
}

const Action& text_action() {
  static const TextAction a;
  return a;
}

}  // namespace actions
