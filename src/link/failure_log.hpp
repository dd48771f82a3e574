// Warnings about what a peer did wrong, at most one line a minute per peer address and message: a
// peer that fails a thousand times leaves two lines, the second with how many were not written.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace phone_link {

class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailureLog(std::chrono::milliseconds interval, std::function<Clock::time_point()> now = Clock::now);

  // Writes the warning (its fields, then `repeated` when earlier ones went unwritten), or counts it
  // when the same message was written for this address less than an interval ago.
  void warn(std::string_view message, std::string_view peer, std::initializer_list<vlog::Field> fields);
  // Writes the counts left from intervals that have ended ("peer failures repeated"), each line
  // beginning a new interval, and forgets the failures whose interval ended quietly.
  void flush();

 private:
  struct Entry {
    Clock::time_point since;
    std::uint64_t unwritten = 0;
  };
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::mutex m_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // by address and message
};

}  // namespace phone_link
