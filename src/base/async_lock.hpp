// Asynchronous locks for coroutines: a fair (first come, first served) read-write lock, and a mutex
// built on it, the one lock for turns between coroutines. Waiting suspends only the waiting
// coroutine, never a thread; a free lock is taken without suspending. Guards release on destruction,
// or by release(), from any thread.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/suspend.hpp"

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
    if (!try_acquire(false)) co_await enqueue(false);
    co_return Guard(this, false);
  }
  boost::asio::awaitable<Guard> lock() {
    if (!try_acquire(true)) co_await enqueue(true);
    co_return Guard(this, true);
  }

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> grant;
  };

  bool free_for(bool exclusive) const { return queue_.empty() && !writer_ && (!exclusive || readers_ == 0); }
  void take(bool exclusive) { exclusive ? void(writer_ = true) : void(++readers_); }

  // Free: taken without a suspension.
  bool try_acquire(bool exclusive) {
    std::lock_guard l(m_);
    if (!free_for(exclusive)) return false;
    take(exclusive);
    return true;
  }

  // Resumes once granted; at once when freed since try_acquire.
  boost::asio::awaitable<void> enqueue(bool exclusive) {
    auto op = suspend([this, exclusive](auto grant) {
      std::unique_lock l(m_);
      if (free_for(exclusive)) {
        take(exclusive);
        l.unlock();
        std::move(grant)();
        return;
      }
      queue_.push_back({exclusive, std::move(grant).later()});
    });
    co_await std::move(op);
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
