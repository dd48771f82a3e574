#include <gtest/gtest.h>

#include "platform/linux/system/app_scope.hpp"

namespace {

using platform::linux_impl::unit_app_id;
using platform::linux_impl::unit_of_cgroup;

// Unit names as GNOME Shell, systemd's autostart generator, a terminal and this program make them,
// read as the desktop portal reads them.
TEST(AppScope, TheIdThePortalReadsFromAUnitName) {
  struct Case {
    const char* unit;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"app-com.vorpane.desktop-4242.scope", "com.vorpane.desktop"},         // ours
      {"app-gnome-com.vorpane.desktop-4242.scope", "com.vorpane.desktop"},   // started from the Shell's menu
      {"app-com.vorpane.desktop@autostart.service", "com.vorpane.desktop"},  // started at login
      {"app-gnome-org.gnome.Terminal-1234.scope", "org.gnome.Terminal"},
      {"app-gnome-org.gnome.Console.scope", "org.gnome.Console"},
      {"app-gnome-org.example-1234.scope", std::nullopt},  // the portal wants three parts
      {"vte-spawn-1c3b.scope", std::nullopt},              // a shell in a terminal
      {"session-2.scope", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(unit_app_id(c.unit), c.id);
  }
}

TEST(AppScope, TheUnitOfACgroupFile) {
  struct Case {
    const char* text;
    const char* unit;
  };
  const Case cases[] = {
      // cgroup v2 alone
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-77.scope\n",
       "app-gnome-org.gnome.Terminal-77.scope"},
      // hybrid: systemd keeps the unit on the unified line
      {"1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n0::/user.slice/user-1000.slice/session-2.scope\n",
       "session-2.scope"},
      // hybrid with an empty unified line: systemd's own hierarchy tells
      {"9:name=systemd:/user.slice/user-0.slice/user@0.service/app.slice/x.scope\n4:memory:/abc\n0::/\n", "x.scope"},
      // no systemd at all (a container)
      {"4:memory:/process_api/06e3\n0::/\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unit_of_cgroup(c.text), c.unit);
  }
}

}  // namespace
