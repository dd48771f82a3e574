// The input method frameworks the session's variables name for its windows (GTK_IM_MODULE,
// QT_IM_MODULE, XMODIFIERS' "@im="), and which of them a daemon's answer speaks for: a window may
// use a framework no daemon tells of (uim runs inside each client).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/input/input_method.hpp"

namespace platform::linux_impl {

struct NamedIm {
  ImFramework framework = ImFramework::Other;
  std::string name;  // as the variable spells it ("uim", "kinput2")
  bool operator==(const NamedIm&) const = default;
};

// Each framework once, in the variables' order; modules that pass keys on as they are (GTK's own,
// "xim" deferring to XMODIFIERS, the compositor's "wayland") name none.
std::vector<NamedIm> named_input_methods(std::string_view gtk, std::string_view qt, std::string_view xmodifiers);

// The named framework that `answering` (the framework whose daemon answered, Absent for none) does
// not speak for: windows may use it, and its state is unknown. fcitx5 also serves the IBus module.
std::optional<NamedIm> unread_framework(ImFramework answering, const std::vector<NamedIm>& named);

}  // namespace platform::linux_impl
