#include "actions/builtin.hpp"
#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
class TextAction final : public Action {
 public:
  std::string_view kind() const override { return "text"; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    co_return co_await type_text(ex, std::string(value));
  }
};
}  // namespace

boost::asio::awaitable<ExecResult> type_text(const Executor& ex, std::string value) {
  platform::Keyboard* kb = &ex.keyboard();
  co_return co_await dispatch_to_main_thread(ex, [kb, value = std::move(value)] { return type_text_now(*kb, value); });
}

const Action& text_action() {
  static const TextAction a;
  return a;
}

}  // namespace actions
