// A wake-up flag that any thread may raise and one coroutine awaits: the session loop sleeps on one
// of these while its reader queue, broadcast receivers and tick have nothing ready.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/suspend.hpp"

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
    auto op = suspend([this](auto resume) {
      std::unique_lock lock(m_);
      if (raised_) {
        raised_ = false;
        lock.unlock();
        std::move(resume)();
        return;
      }
      waiter_ = std::move(resume).later();
    });
    co_await std::move(op);
  }

 private:
  std::mutex m_;
  bool raised_ = false;
  std::optional<std::function<void()>> waiter_;
};

}  // namespace base
