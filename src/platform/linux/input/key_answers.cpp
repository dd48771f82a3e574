#include "platform/linux/input/key_answers.hpp"

#include <algorithm>

namespace platform::linux_impl {

namespace {
constexpr std::size_t kSeenKept = 64;  // calls about the user's own keys are forgotten after a while
}

void KeyAnswers::sent(std::uint32_t code, bool pressed) {
  auto it =
      std::find_if(seen_.begin(), seen_.end(), [&](const Call& c) { return c.code == code && c.pressed == pressed; });
  if (it == seen_.end())
    pending_.push_back({code, pressed});
  else if (!it->answered)
    claimed_.push_back(*it);
  // A call seen before the last key went out was about another key: none of them is ours.
  seen_.clear();
}

void KeyAnswers::asked(Call call) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Key& k) { return k.code == call.code && k.pressed == call.pressed; });
  if (it == pending_.end()) {
    seen_.push_back(std::move(call));
    if (seen_.size() > kSeenKept) seen_.pop_front();
    return;
  }
  // The Shell asks in the order the keys came: a key of ours before this one that it did not ask
  // about is not going to be asked about.
  pending_.erase(pending_.begin(), std::next(it));
  claimed_.push_back(std::move(call));
}

void KeyAnswers::answered(const std::string& caller, std::uint32_t serial) {
  auto same = [&](const Call& c) { return c.serial == serial && c.caller == caller; };
  if (auto it = std::find_if(claimed_.begin(), claimed_.end(), same); it != claimed_.end()) {
    claimed_.erase(it);
    return;
  }
  if (auto it = std::find_if(seen_.begin(), seen_.end(), same); it != seen_.end()) it->answered = true;
}

}  // namespace platform::linux_impl
