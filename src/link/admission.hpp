// Caps on connections that have not finished the Noise handshake, in total and per peer address,
// so silent or slow peers cannot use up descriptors and memory before anyone has authenticated.
// A full table makes room for a newcomer instead of refusing it, so that nobody can keep phones out
// by holding every place: it evicts a connection that has not finished its upgrade within the grace
// (a phone upgrades at once), else the oldest of the address that holds the most, when that address
// holds more than the newcomer's would.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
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
            std::function<Clock::time_point()> now = Clock::now)
      : max_total_(max_total), max_per_address_(max_per_address), grace_(upgrade_grace), now_(std::move(now)) {}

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

    // The connection has finished its WebSocket upgrade: it is no longer evicted for silence.
    void upgraded() {
      if (owner_) owner_->mark_upgraded(id_);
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

 private:
  struct Entry {
    std::string address;
    Clock::time_point since;
    bool upgraded = false;
    std::function<void()> evict;
  };
  using Entries = std::map<std::uint64_t, Entry>;  // by admission order: oldest first

  Entries::iterator victim_for(std::size_t held, Clock::time_point now);
  void erase(Entries::iterator it);
  void release(std::uint64_t id);
  void mark_upgraded(std::uint64_t id);

  std::size_t max_total_, max_per_address_;
  Clock::duration grace_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex m_;
  Entries entries_;
  std::map<std::string, std::size_t> by_address_;
  std::uint64_t next_id_ = 0;
};

}  // namespace phone_link
