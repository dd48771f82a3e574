#include "platform/linux/input/im_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace platform::linux_impl {

namespace {

// Module names of frameworks we know; any other name is a framework of its own.
constexpr std::array<std::pair<std::string_view, ImFramework>, 4> kKnown = {{
    {"ibus", ImFramework::IBus},
    {"fcitx", ImFramework::Fcitx5},
    {"fcitx5", ImFramework::Fcitx5},
    {"uim", ImFramework::Uim},
}};

// Names that leave keys as they are: GTK's and Qt's own tables, the compositor's input method
// (asked through its daemon), and "xim", whose server XMODIFIERS names.
constexpr std::array<std::string_view, 9> kPassing = {
    "", "none", "simple", "gtk-im-context-simple", "xim", "wayland", "compose", "cedilla", "@im=none"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// XMODIFIERS holds "@im=NAME", possibly beside other modifiers.
std::string_view xim_server(std::string_view mods) {
  auto at = mods.find("@im=");
  if (at == std::string_view::npos) return {};
  mods.remove_prefix(at + 4);
  return mods.substr(0, mods.find_first_of(" @"));
}

}  // namespace

std::vector<NamedIm> named_input_methods(std::string_view gtk, std::string_view qt, std::string_view xmodifiers) {
  std::vector<NamedIm> out;
  for (std::string_view given : {gtk, qt, xim_server(xmodifiers)}) {
    std::string name = lower(given);
    if (std::find(kPassing.begin(), kPassing.end(), name) != kPassing.end()) continue;
    NamedIm im{ImFramework::Other, name};
    for (const auto& [known, framework] : kKnown)
      if (name == known) im.framework = framework;
    bool seen = std::any_of(out.begin(), out.end(), [&](const NamedIm& o) {
      return o.framework == im.framework && (im.framework != ImFramework::Other || o.name == im.name);
    });
    if (!seen) out.push_back(std::move(im));
  }
  return out;
}

std::optional<NamedIm> unread_framework(ImFramework answering, const std::vector<NamedIm>& named) {
  for (const NamedIm& im : named) {
    bool spoken_for =
        im.framework == answering || (answering == ImFramework::Fcitx5 && im.framework == ImFramework::IBus);
    // IBus's module without a daemon hands keys back to the window as they are.
    if (im.framework == ImFramework::IBus && answering == ImFramework::Absent) spoken_for = true;
    if (!spoken_for) return im;
  }
  return std::nullopt;
}

}  // namespace platform::linux_impl
