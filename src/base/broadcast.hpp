// A multi-producer broadcast channel of fixed capacity, the road from commands to phone sessions.
// Each receiver sees the items sent after it subscribed, in order; one that falls more than the
// capacity behind is told how many it missed and goes on with the oldest item held. A send with no
// receiver drops the item and is no error. Senders never wait; receivers poll or await.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/signal.hpp"

namespace base {

inline constexpr std::size_t kChannelCapacity = 128;

struct Lagged {
  std::uint64_t missed = 0;
};
struct Empty {};
struct Closed {};

template <class T>
using RecvResult = std::variant<T, Lagged, Empty, Closed>;

namespace detail {
template <class T>
struct Channel {
  explicit Channel(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::size_t capacity;
  std::deque<std::shared_ptr<const T>> items;  // items[i] has sequence number head + i
  std::uint64_t head = 0;
  std::uint64_t next = 0;
  std::size_t senders = 0;
  std::vector<std::shared_ptr<Signal>> listeners;  // one per live receiver

  void notify_all(std::unique_lock<std::mutex>& lock) {
    auto copy = listeners;
    lock.unlock();
    for (auto& s : copy) s->raise();
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity = kChannelCapacity) : ch_(std::make_shared<detail::Channel<T>>(capacity)) {
    ch_->senders = 1;
  }
  Sender(const Sender& o) : ch_(o.ch_) {
    std::lock_guard lock(ch_->m);
    ++ch_->senders;
  }
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (!ch_) return;
    std::unique_lock lock(ch_->m);
    if (--ch_->senders == 0) ch_->notify_all(lock);
  }

  // Returns the number of receivers the item reached (0: dropped, not an error).
  std::size_t send(T item) const {
    auto held = std::make_shared<const T>(std::move(item));
    std::unique_lock lock(ch_->m);
    std::size_t n = ch_->listeners.size();
    if (n == 0) return 0;
    ch_->items.push_back(std::move(held));
    ++ch_->next;
    while (ch_->items.size() > ch_->capacity) {
      ch_->items.pop_front();
      ++ch_->head;
    }
    ch_->notify_all(lock);
    return n;
  }

  // A receiver that sees items sent from now on. `signal` is raised on every send (a session shares
  // one signal among all its sources); by default the receiver gets its own.
  Receiver<T> subscribe(std::shared_ptr<Signal> signal = std::make_shared<Signal>()) const {
    return Receiver<T>(ch_, std::move(signal));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(ch_->m);
    return ch_->listeners.size();
  }

 private:
  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)), signal_(std::move(o.signal_)), pos_(o.pos_) {}
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!ch_) return;
    std::lock_guard lock(ch_->m);
    auto& l = ch_->listeners;
    auto it = std::find(l.begin(), l.end(), signal_);
    if (it != l.end()) l.erase(it);
    // Items every remaining receiver has read could be freed here; the ring bounds them anyway.
  }

  // The next item, a missed-items report, nothing yet, or closed (every sender gone).
  RecvResult<T> try_recv() {
    std::lock_guard lock(ch_->m);
    if (pos_ < ch_->head) {
      Lagged lag{ch_->head - pos_};
      pos_ = ch_->head;
      return lag;
    }
    if (pos_ < ch_->next) {
      const T& item = *ch_->items[pos_ - ch_->head];
      ++pos_;
      return item;
    }
    if (ch_->senders == 0) return Closed{};
    return Empty{};
  }

  // Awaits the next item, missed-items report or close. Only for a receiver with its own signal.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (!std::holds_alternative<Empty>(r)) co_return r;
      co_await signal_->wait();
    }
  }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::Channel<T>> ch, std::shared_ptr<Signal> signal)
      : ch_(std::move(ch)), signal_(std::move(signal)) {
    std::lock_guard lock(ch_->m);
    pos_ = ch_->next;
    ch_->listeners.push_back(signal_);
  }

  std::shared_ptr<detail::Channel<T>> ch_;
  std::shared_ptr<Signal> signal_;
  std::uint64_t pos_ = 0;
};

}  // namespace base
