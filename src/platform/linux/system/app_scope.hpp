// The desktop portal and GNOME Shell know a program that runs on the host (no sandbox) by the name of
// the systemd unit it runs in: app-[<launcher>-]<application id>-<random>.scope. A program started
// from the menu is in such a scope already; one started from a terminal or by hand is not, and the
// portal's dialog then names no application. `join_app_scope` moves the process into a transient
// scope of its own name through the user's systemd when there is one; without it nothing changes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_impl {

// The application id the portal reads from a unit's name, as xdg-desktop-portal 1.16 does; none
// for a name it reads none from.
std::optional<std::string> unit_app_id(std::string_view unit);

// The unit a process runs in, from the text of its /proc/PID/cgroup: the last part of the path
// on the unified hierarchy's line, else on systemd's own.
std::string unit_of_cgroup(std::string_view cgroup_text);

enum class ScopeOutcome { already_in_scope, joined, no_user_systemd, failed };
struct ScopeResult {
  ScopeOutcome outcome;
  std::string detail;  // the unit joined, or why not
};

// Places this process (and so the children it starts afterwards) in app-<app_id>-<pid>.scope
// unless it runs in a unit that already names `app_id`. Call it before starting children.
ScopeResult join_app_scope(const std::string& app_id, const std::string& description);

}  // namespace platform::linux_impl
