// Caps on connections that have not finished the Noise handshake, in total and per peer address,
// so silent or slow peers cannot use up descriptors and memory before anyone has authenticated.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace phone_link {

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  Admission(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  // Held while a connection is pending; giving it up (or dropping it) frees the place.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        give_up();
        owner_ = std::move(other.owner_);
        address_ = std::move(other.address_);
      }
      return *this;
    }
    ~Ticket() { give_up(); }

   private:
    void give_up() {
      if (owner_) owner_->release(address_);
      owner_.reset();
    }
    std::shared_ptr<Admission> owner_;
    std::string address_;
  };

  // A place for one more pending connection from `address`, or none when a cap is reached.
  std::optional<Ticket> admit(const std::string& address) {
    std::lock_guard lock(m_);
    auto& n = by_address_[address];
    if (total_ >= max_total_ || n >= max_per_address_) {
      if (n == 0) by_address_.erase(address);
      return std::nullopt;
    }
    ++n;
    ++total_;
    return Ticket(shared_from_this(), address);
  }

  std::size_t pending() const {
    std::lock_guard lock(m_);
    return total_;
  }

 private:
  void release(const std::string& address) {
    std::lock_guard lock(m_);
    --total_;
    if (auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  }

  std::size_t max_total_, max_per_address_;
  mutable std::mutex m_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> by_address_;
};

}  // namespace phone_link
