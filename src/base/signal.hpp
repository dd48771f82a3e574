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
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lock(m_);
          if (raised_) {
            raised_ = false;
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          // std::function needs a copyable target: keep the handler behind a shared pointer.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          waiter_ = [ex, h]() mutable { asio::post(ex, [h]() mutable { std::move (*h)(); }); };
        },
        asio::use_awaitable);
  }

 private:
  std::mutex m_;
  bool raised_ = false;
  std::optional<std::function<void()>> waiter_;
};

}  // namespace base
