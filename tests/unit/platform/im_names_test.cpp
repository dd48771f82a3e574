// Which input method frameworks the session's variables name, as im-config and desktops set them,
// and which of them a daemon's answer does not speak for (their windows' state cannot be read).
#include <gtest/gtest.h>

#include "platform/linux/input/im_names.hpp"

namespace {

using platform::linux_impl::ImFramework;
using platform::linux_impl::named_input_methods;
using platform::linux_impl::NamedIm;
using platform::linux_impl::unread_framework;

struct Case {
  const char* gtk;
  const char* qt;
  const char* xmodifiers;
  ImFramework answering;          // the framework whose daemon answered
  std::optional<NamedIm> unread;  // what windows may use that it does not speak for
};

const NamedIm kUim{ImFramework::Uim, "uim"};
const NamedIm kFcitx{ImFramework::Fcitx5, "fcitx"};

const std::vector<Case> kCases = {
    // im-config's settings for each framework, with its daemon up
    {"ibus", "ibus", "@im=ibus", ImFramework::IBus, std::nullopt},
    {"fcitx", "fcitx", "@im=fcitx", ImFramework::Fcitx5, std::nullopt},
    {"uim", "uim", "@im=uim", ImFramework::Absent, kUim},
    // fcitx5 serves GTK's IBus module too
    {"ibus", "ibus", "@im=ibus", ImFramework::Fcitx5, std::nullopt},
    // GNOME on Wayland names nothing: the daemon that answers is the one
    {"", "", "", ImFramework::IBus, std::nullopt},
    {"", "", "", ImFramework::Absent, std::nullopt},
    // GNOME starts IBus whatever the user chose: uim's windows still compose
    {"uim", "uim", "@im=uim", ImFramework::IBus, kUim},
    {"ibus", "uim", "", ImFramework::IBus, kUim},
    // IBus's module without a daemon hands keys on as they are; fcitx named without fcitx5 may be fcitx 4
    {"ibus", "", "@im=ibus", ImFramework::Absent, std::nullopt},
    {"fcitx", "", "", ImFramework::IBus, kFcitx},
    {"FCITX", "", "", ImFramework::Absent, kFcitx},
    // modules that pass keys on, and an XIM server that composes
    {"xim", "xim", "@im=none", ImFramework::Absent, std::nullopt},
    {"gtk-im-context-simple", "compose", "", ImFramework::Absent, std::nullopt},
    {"wayland", "wayland", "", ImFramework::IBus, std::nullopt},
    {"xim", "xim", "@im=kinput2", ImFramework::Absent, NamedIm{ImFramework::Other, "kinput2"}},
    {"xim", "", "@im=uim @other=x", ImFramework::Absent, kUim},
    // a GTK module of its own (Latin letters turned Cyrillic)
    {"cyrillic-translit", "", "", ImFramework::IBus, NamedIm{ImFramework::Other, "cyrillic-translit"}},
};

TEST(ImNames, WhatWindowsMayUseBeyondTheDaemonThatAnswered) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.gtk) + " / " + c.qt + " / " + c.xmodifiers);
    auto named = named_input_methods(c.gtk, c.qt, c.xmodifiers);
    EXPECT_EQ(unread_framework(c.answering, named), c.unread);
  }
}

TEST(ImNames, EachFrameworkOnceInTheVariablesOrder) {
  EXPECT_EQ(named_input_methods("uim", "fcitx5", "@im=fcitx"),
            (std::vector<NamedIm>{kUim, {ImFramework::Fcitx5, "fcitx5"}}));
  EXPECT_EQ(named_input_methods("", "", "@im=SCIM"), (std::vector<NamedIm>{{ImFramework::Other, "scim"}}));
  EXPECT_TRUE(named_input_methods("simple", "none", "").empty());
}

}  // namespace
