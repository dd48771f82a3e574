// How long simulated keys wait for the input method on GNOME's Wayland: the Shell holds each key
// until IBus has answered for it but takes a modifier's state at once, so a modifier changes only
// once the keys before it have had their time. One object per keyboard; sessions run one at a time.
#pragma once
#include <chrono>
#include <optional>

#include "platform/linux/input/input_method.hpp"

namespace platform::linux_impl {

class KeyPacing {
 public:
  // Before a modifier goes down or up: waits until the last other key has had its answer.
  // `after_dialog`: the first press since the desktop's dialog was answered.
  void before_modifier_change(const InputMethod& ime, bool after_dialog);
  // A key other than a modifier went out.
  void key_sent(const InputMethod& ime);
  // The first press after the dialog was answered (at `answered`) waits for the focus to come back.
  static void after_dialog(std::chrono::steady_clock::time_point answered);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_key_;
};

}  // namespace platform::linux_impl
