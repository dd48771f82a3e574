// Asynchronous locks for coroutines: a fair (first come, first served) read-write lock, and a mutex
// built on it. Waiting suspends only the waiting coroutine, never a thread. Guards release on
// destruction, from any thread.
#pragma once
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(o.lock_), exclusive_(o.exclusive_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = o.lock_;
        exclusive_ = o.exclusive_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* l, bool ex) : lock_(l), exclusive_(ex) {}
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  boost::asio::awaitable<Guard> lock_shared() {
    co_await acquire(false);
    co_return Guard(this, false);
  }
  boost::asio::awaitable<Guard> lock() {
    co_await acquire(true);
    co_return Guard(this, true);
  }

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> grant;
  };

  boost::asio::awaitable<void> acquire(bool exclusive) {
    namespace asio = boost::asio;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, exclusive](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock l(m_);
          if (queue_.empty() && !writer_ && (!exclusive || readers_ == 0)) {
            exclusive ? void(writer_ = true) : void(++readers_);
            l.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          queue_.push_back({exclusive, [ex, h]() mutable { asio::post(ex, [h]() mutable { std::move (*h)(); }); }});
        },
        asio::use_awaitable);
  }

  void unlock(bool exclusive) {
    std::vector<std::function<void()>> grants;
    {
      std::lock_guard l(m_);
      if (exclusive) {
        writer_ = false;
      } else {
        --readers_;
      }
      // Grant in arrival order: one writer alone, or every reader up to the next writer.
      while (!queue_.empty() && !writer_) {
        auto& w = queue_.front();
        if (w.exclusive) {
          if (readers_ != 0) break;
          writer_ = true;
        } else {
          ++readers_;
        }
        grants.push_back(std::move(w.grant));
        queue_.pop_front();
      }
    }
    for (auto& g : grants) g();
  }

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

// A fair asynchronous mutex: the write side of a read-write lock.
class AsyncMutex {
 public:
  boost::asio::awaitable<AsyncRwLock::Guard> lock() { return lock_.lock(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace base
