// Threads for blocking work that comes in kinds: a job waits only behind jobs of its own key once a
// few of those run, never behind another key's, while threads are free. The plug-ins' SQLite
// look-ups use it per file, so that a crafted file holds up only look-ups in itself.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {

class KeyedThreads {
 public:
  // `threads` run jobs, at most `per_key` of them of one key at a time.
  KeyedThreads(std::size_t threads, std::size_t per_key);
  // Waits for the jobs under way; jobs still queued are dropped.
  ~KeyedThreads();
  KeyedThreads(const KeyedThreads&) = delete;
  KeyedThreads& operator=(const KeyedThreads&) = delete;

  // Runs `job` once a thread is free and fewer than `per_key` jobs of `key` run; jobs of one key
  // start in the order they came.
  void post(std::string key, std::function<void()> job);

 private:
  struct Job {
    std::string key;
    std::function<void()> run;
  };
  void work();

  const std::size_t per_key_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> queued_;
  std::map<std::string, std::size_t> running_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace util
