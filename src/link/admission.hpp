// Caps on connections that have not finished the Noise handshake, in total and per peer address,
// so silent or slow peers cannot use up descriptors and memory before anyone has authenticated.
// A full table makes room for a newcomer instead of refusing it, so that nobody can keep phones out
// by holding every place. First to go is the oldest connection that has gone silent: no upgrade
// within the upgrade grace, or no message within the message grace after its upgrade (a phone
// sends its first message at once). Else the oldest connection of the other address that opened the
// most connections in the last 10 s (attempts that were refused count too), when that is at least
// as many as the newcomer's address opened, this one included: so when every address holds one
// the oldest goes, and an address that reopens at once yields to one that connects now and then.
// A newcomer from an address at its cap can only take the place of one of its own address's
// silent connections. A connection that has sent a message is never evicted.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace phone_link {

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  using Clock = std::chrono::steady_clock;

  Admission(std::size_t max_total, std::size_t max_per_address, Clock::duration upgrade_grace,
            Clock::duration message_grace, std::function<Clock::time_point()> now = Clock::now)
      : max_total_(max_total),
        max_per_address_(max_per_address),
        upgrade_grace_(upgrade_grace),
        message_grace_(message_grace),
        now_(std::move(now)) {}

  // Held while a connection is pending; giving it up (or dropping it) frees the place.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        give_up();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
      }
      return *this;
    }
    ~Ticket() { give_up(); }

    // The connection has finished its WebSocket upgrade: its message grace begins.
    void upgraded() {
      if (owner_) owner_->mark(id_, &Entry::upgraded_at);
    }
    // Its first message came: it is never evicted.
    void heard() {
      if (owner_) owner_->mark(id_, &Entry::heard_at);
    }

   private:
    void give_up() {
      if (owner_) owner_->release(id_);
      owner_.reset();
    }
    std::shared_ptr<Admission> owner_;
    std::uint64_t id_ = 0;
  };

  // A place for one more pending connection from `address`, or none when its address is at its cap
  // or the table is full and no connection may be evicted for it. `evict` ends the connection when
  // its place goes to a later one: it is called at most once, on the admitting thread, after the
  // place is already taken, so it must only hand the work to the connection's own executor.
  std::optional<Ticket> admit(const std::string& address, std::function<void()> evict);

  std::size_t pending() const {
    std::lock_guard lock(m_);
    return entries_.size();
  }
  // Addresses whose recent connections are remembered (at most kMaxPeers).
  std::size_t remembered() const {
    std::lock_guard lock(m_);
    return peers_.size();
  }
  static constexpr std::size_t kMaxPeers = 4096;

 private:
  struct Entry {
    std::string address;
    Clock::time_point since;
    std::optional<Clock::time_point> upgraded_at;
    std::optional<Clock::time_point> heard_at;
    std::function<void()> evict;
  };
  using Entries = std::map<std::uint64_t, Entry>;  // by admission order: oldest first
  struct Peer {
    std::size_t held = 0;
    std::deque<Clock::time_point> opened;  // its attempts in the last window, at most kCounted
  };

  Peer& peer_of(const std::string& address, Clock::time_point now);
  static std::size_t opened_lately(Peer& p, Clock::time_point now);
  bool silent(const Entry& e, Clock::time_point now) const;
  Entries::iterator victim_for(const std::string& address, std::size_t opened, bool own_only, Clock::time_point now);
  void erase(Entries::iterator it);
  void release(std::uint64_t id);
  void mark(std::uint64_t id, std::optional<Clock::time_point> Entry::*when);

  std::size_t max_total_, max_per_address_;
  Clock::duration upgrade_grace_, message_grace_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex m_;
  Entries entries_;
  std::map<std::string, Peer, std::less<>> peers_;
  std::uint64_t next_id_ = 0;
};

}  // namespace phone_link
