#include "link/admission.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace phone_link {
namespace {

constexpr auto kWindow = std::chrono::seconds(10);
constexpr std::size_t kCounted = 16;  // more attempts in the window count as this many

}  // namespace

std::optional<Admission::Ticket> Admission::admit(const std::string& address, std::function<void()> evict) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_);
    const auto now = now_();
    // Every attempt counts, a refused one too: an address that retries at once only loses ground.
    auto& peer = peer_of(address, now);
    const std::size_t opened = opened_lately(peer, now) + 1;
    peer.opened.push_back(now);
    if (peer.opened.size() > kCounted) peer.opened.pop_front();
    const bool at_cap = peer.held >= max_per_address_;
    if (at_cap || entries_.size() >= max_total_) {
      auto victim = victim_for(address, opened, at_cap, now);
      if (victim == entries_.end()) return std::nullopt;
      evicted = std::move(victim->second.evict);
      erase(victim);
    }
    id = ++next_id_;
    entries_.emplace(id, Entry{address, now, std::nullopt, std::nullopt, std::move(evict)});
    ++peers_.at(address).held;
  }
  if (evicted) evicted();
  return Ticket(shared_from_this(), id);
}

std::size_t Admission::opened_lately(Peer& p, Clock::time_point now) {
  while (!p.opened.empty() && now - p.opened.front() >= kWindow) p.opened.pop_front();
  return p.opened.size();
}

// Past the cap, addresses holding no place that have not connected lately are forgotten first, else
// the quarter of those holding none that were heard from least recently (a few at a time would
// make every new address walk them all).
Admission::Peer& Admission::peer_of(const std::string& address, Clock::time_point now) {
  if (auto it = peers_.find(address); it != peers_.end()) return it->second;
  if (peers_.size() >= kMaxPeers) {
    for (auto it = peers_.begin(); it != peers_.end();)
      it = it->second.held == 0 && opened_lately(it->second, now) == 0 ? peers_.erase(it) : std::next(it);
  }
  if (peers_.size() >= kMaxPeers) {
    std::vector<decltype(peers_)::iterator> idle;
    for (auto it = peers_.begin(); it != peers_.end(); ++it)
      if (it->second.held == 0) idle.push_back(it);
    auto quarter = idle.begin() + static_cast<std::ptrdiff_t>((idle.size() + 3) / 4);
    std::nth_element(idle.begin(), quarter == idle.begin() ? quarter : quarter - 1, idle.end(),
                     [](auto a, auto b) { return a->second.opened.back() < b->second.opened.back(); });
    for (auto it = idle.begin(); it != quarter; ++it) peers_.erase(*it);
  }
  return peers_.emplace(address, Peer{}).first->second;
}

bool Admission::silent(const Entry& e, Clock::time_point now) const {
  if (e.heard_at) return false;
  if (e.upgraded_at) return now - *e.upgraded_at >= message_grace_;
  return now - e.since >= upgrade_grace_;
}

// Entries are few (the total cap), so a walk in age order finds either kind of victim.
Admission::Entries::iterator Admission::victim_for(const std::string& address, std::size_t opened, bool own_only,
                                                   Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((!own_only || it->second.address == address) && silent(it->second, now)) return it;
  }
  // Within one address the counts are the same: only silence decides there.
  if (own_only) return entries_.end();
  auto victim = entries_.end();
  std::size_t most = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.heard_at || it->second.address == address) continue;
    const std::size_t n = opened_lately(peers_.at(it->second.address), now);
    if (n > most) {
      most = n;
      victim = it;
    }
  }
  return most >= opened ? victim : entries_.end();
}

void Admission::erase(Entries::iterator it) {
  if (auto p = peers_.find(it->second.address); p != peers_.end() && p->second.held > 0) --p->second.held;
  entries_.erase(it);
}

void Admission::release(std::uint64_t id) {
  std::lock_guard lock(m_);
  // An evicted connection's place was already given to another.
  if (auto it = entries_.find(id); it != entries_.end()) erase(it);
}

void Admission::mark(std::uint64_t id, std::optional<Clock::time_point> Entry::*when) {
  std::lock_guard lock(m_);
  if (auto it = entries_.find(id); it != entries_.end() && !(it->second.*when)) it->second.*when = now_();
}

}  // namespace phone_link
