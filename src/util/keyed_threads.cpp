#include "util/keyed_threads.hpp"

#include <algorithm>

namespace util {

KeyedThreads::KeyedThreads(std::size_t threads, std::size_t per_key) : per_key_(std::max<std::size_t>(per_key, 1)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

KeyedThreads::~KeyedThreads() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void KeyedThreads::post(std::string key, std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    queued_.push_back({std::move(key), std::move(job)});
  }
  changed_.notify_all();
}

void KeyedThreads::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    auto next = queued_.end();
    changed_.wait(guard, [&] {
      if (stopping_) return true;
      // The first queued job whose key has room; a key at its limit holds back only its own.
      next = std::find_if(queued_.begin(), queued_.end(), [&](const Job& j) {
        auto r = running_.find(j.key);
        return r == running_.end() || r->second < per_key_;
      });
      return next != queued_.end();
    });
    if (stopping_) return;
    Job job = std::move(*next);
    queued_.erase(next);
    ++running_[job.key];
    guard.unlock();
    job.run();
    job.run = nullptr;  // what it holds goes before the next job is taken
    guard.lock();
    if (--running_[job.key] == 0) running_.erase(job.key);
    changed_.notify_all();
  }
}

}  // namespace util
