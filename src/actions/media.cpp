/*
 * Presses a media key for a button. The name is parsed first, so an unknown one fails without a
 * job being queued; the press goes to the main thread and its result is awaited.
 */
#include "actions/builtin.hpp"
#include "actions/keyboard_work.hpp"

namespace actions {

namespace {
class MediaAction final : public Action {
 public:
  std::string_view kind() const override { return "media"; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    auto key = parse_media_key(value);
    if (!key) co_return exec_error(ExecErrorKind::Media, key.error());
    // The job keeps this pointer, so the keyboard must outlive it.
    platform::Keyboard* kb = &ex.keyboard();
    std::function<ExecResult()> work = [kb, k = *key] { return press_media_now(*kb, k); };
    auto op = dispatch_to_main_thread(ex, std::move(work));
    co_return co_await std::move(op);
  }
};
}  // namespace

const Action& media_action() {
  static const MediaAction a;
  return a;
}

}  // namespace actions
