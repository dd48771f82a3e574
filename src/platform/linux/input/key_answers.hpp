// Which of our simulated keys the Shell has asked IBus about and which IBus has answered, from the
// ProcessKeyEvent calls and replies seen on IBus's bus. A call may be seen before we learn that its
// key went out, and the user's own keys pass among ours.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace platform::linux_impl {

class KeyAnswers {
 public:
  struct Call {
    std::uint32_t code;  // evdev code
    bool pressed;
    std::string caller;  // the asker's bus name and its call's serial, which the reply names
    std::uint32_t serial;
    bool answered = false;
  };

  // Our key went out. The Shell may have asked about it already, but only since the key before it
  // went out, or since press_starts() for a press's first key.
  void sent(std::uint32_t code, bool pressed);
  void press_starts() { seen_.clear(); }
  // Someone asked IBus about a key.
  void asked(Call call);
  // IBus answered the call `serial` of `caller`.
  void answered(const std::string& caller, std::uint32_t serial);

  // Every key sent has been asked about and answered.
  bool settled() const { return pending_.empty() && claimed_.empty(); }
  // None of our keys is known to be with IBus.
  bool none_asked() const { return claimed_.empty(); }
  // The keys not yet asked about will not be (IBus has no focus).
  void drop_pending() { pending_.clear(); }
  void forget() {
    pending_.clear();
    claimed_.clear();
  }

 private:
  struct Key {
    std::uint32_t code;
    bool pressed;
  };
  std::deque<Key> pending_;    // sent, not yet asked about
  std::vector<Call> claimed_;  // ours, asked about, not yet answered
  std::deque<Call> seen_;      // asked about since our last key went out, not (yet) known to be ours
};

}  // namespace platform::linux_impl
