// A wake-up flag that any thread may raise and one coroutine awaits: the session loop sleeps on one
// of these while its reader queue, broadcast receivers and tick have nothing ready.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace base {

// A suspended coroutine's completion handler as a callable that any thread may run later: it resumes
// the coroutine on its own executor. (std::function needs a copyable target: the handler is kept
// behind a shared pointer.)
template <class Handler>
std::function<void()> resume_later(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto h = std::make_shared<Handler>(std::move(handler));
  return [ex, h]() mutable { boost::asio::post(ex, [h]() mutable { std::move (*h)(); }); };
}

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  // Wakes the waiter, or lets the next wait return at once. Safe from any thread.
  void raise() {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      if (waiter_) {
        wake = std::move(*waiter_);
        waiter_.reset();
      } else {
        raised_ = true;
      }
    }
    if (wake) wake();
  }

  // Completes once raised (at once when raised since the last wait). One waiter at a time.
  boost::asio::awaitable<void> wait() {
    namespace asio = boost::asio;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(m_);
          if (raised_) {
            raised_ = false;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = resume_later(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  std::mutex m_;
  bool raised_ = false;
  std::optional<std::function<void()>> waiter_;
};

}  // namespace base
