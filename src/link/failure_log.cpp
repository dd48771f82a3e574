/*
 * Limits warnings per peer address and message: warn writes the first and counts repeats within
 * the interval, and flush reports counts left over. Both decide under the lock and write to the
 * log after releasing it. Entries leave the map only in flush, so without regular calls it keeps
 * growing with each new pair.
 */
#include "link/failure_log.hpp"

#include <vector>

#include "link/ws_connection.hpp"

namespace phone_link {

FailureLog::FailureLog(std::chrono::milliseconds interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

void FailureLog::warn(std::string_view message, std::string_view peer, std::initializer_list<vlog::Field> fields) {
  std::uint64_t unwritten = 0;
  {
    std::lock_guard lock(m_);
    auto now = now_();
    auto [it, fresh] = entries_.try_emplace({peer_address(peer), std::string(message)}, Entry{now, 0});
    if (!fresh) {
      if (now - it->second.since < interval_) {
        ++it->second.unwritten;
        return;
      }
      // With a 60 s interval and no flush between, failures at 0, 10, 20 and 70 s write two lines,
      // the second with repeated 2.
      unwritten = std::exchange(it->second.unwritten, 0);
      it->second.since = now;
    }
  }
  std::vector<vlog::Field> all(fields);
  if (unwritten > 0) all.push_back(vlog::field("repeated", unwritten));
  vlog::write_list(vlog::Level::warn, vlog::kWsServer, message, all);
}

void FailureLog::flush() {
  std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> due;
  {
    std::lock_guard lock(m_);
    auto now = now_();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.since < interval_) {
        ++it;
        continue;
      }
      if (it->second.unwritten == 0) {
        it = entries_.erase(it);
        continue;
      }
      // The count's line begins a new interval: a failure right after it is counted, not written.
      due.emplace_back(it->first, std::exchange(it->second.unwritten, 0));
      it->second.since = now;
      ++it;
    }
  }
  for (auto& [key, count] : due) {
    vlog::warn(vlog::kWsServer, "peer failures repeated",
               {vlog::field("peer", key.first), vlog::field("failure", key.second), vlog::field("repeated", count)});
  }
}

}  // namespace phone_link
