#include "link/admission.hpp"

#include <utility>

namespace phone_link {

std::optional<Admission::Ticket> Admission::admit(const std::string& address, std::function<void()> evict) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_);
    auto it = by_address_.find(address);
    const std::size_t held = it == by_address_.end() ? 0 : it->second;
    if (held >= max_per_address_) return std::nullopt;
    if (entries_.size() >= max_total_) {
      auto victim = victim_for(held, now_());
      if (victim == entries_.end()) return std::nullopt;
      evicted = std::move(victim->second.evict);
      erase(victim);
    }
    id = ++next_id_;
    entries_.emplace(id, Entry{address, now_(), false, std::move(evict)});
    ++by_address_[address];
  }
  if (evicted) evicted();
  return Ticket(shared_from_this(), id);
}

// Entries are few (the total cap), so a walk in age order finds either kind of victim.
Admission::Entries::iterator Admission::victim_for(std::size_t held, Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.upgraded && now - it->second.since >= grace_) return it;
  }
  std::size_t most = 0;
  for (const auto& [a, n] : by_address_) most = std::max(most, n);
  // Taking a place from an address that would then hold as many as the newcomer's only swaps them.
  if (most <= held + 1) return entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (by_address_.at(it->second.address) == most) return it;
  }
  return entries_.end();
}

void Admission::erase(Entries::iterator it) {
  if (auto a = by_address_.find(it->second.address); a != by_address_.end() && --a->second == 0) by_address_.erase(a);
  entries_.erase(it);
}

void Admission::release(std::uint64_t id) {
  std::lock_guard lock(m_);
  // An evicted connection's place was already given to another.
  if (auto it = entries_.find(id); it != entries_.end()) erase(it);
}

void Admission::mark_upgraded(std::uint64_t id) {
  std::lock_guard lock(m_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.upgraded = true;
}

}  // namespace phone_link
