/*
 * Reads which systemd unit holds this process and, when that unit doesn't name the application,
 * asks the user's systemd over D-Bus for a new scope containing it. The unit comes from the cgroup
 * text, and its name is matched against the portal's rule. The request only queues the move, so
 * the code then polls the same cgroup text until the new name shows up or a second has passed.
 */
#include "platform/linux/system/app_scope.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace platform::linux_impl {

namespace {

// Reads the file anew at each call, which the wait in join_app_scope relies on. An unreadable file
// gives an empty name, which matches no application id.
std::string own_unit() {
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents("/proc/self/cgroup", &text, &len, nullptr)) return {};
  std::string unit = unit_of_cgroup(std::string_view(text, len));
  g_free(text);
  return unit;
}

}  // namespace

std::optional<std::string> unit_app_id(std::string_view unit) {
  // xdg-desktop-portal 1.16's own rule: an id of at least three parts, after an optional launcher.
  static const std::regex rule(
      R"(^app-(?:[[:alnum:]]+-)?(.+?\..+?\..+?)(?:[@-][[:alnum:]]*)?(?:-autostart)?(?:\.scope|\.service|\.slice)$)");
  std::match_results<std::string_view::const_iterator> m;
  // app-gnome-org.foo.Bar-1234.scope gives org.foo.Bar: "gnome-" is taken as launcher and "-1234"
  // as suffix. app-foo-1.scope gives nothing, since its id lacks the two dots.
  if (!std::regex_match(unit.begin(), unit.end(), m, rule)) return std::nullopt;
  return m[1].str();
}

std::string unit_of_cgroup(std::string_view text) {
  std::string_view unified, named;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // A line has the form id:controllers:path. Only the first two colons separate, so a path may
    // contain more; a line with fewer is skipped.
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    // The unified hierarchy has id 0 and no controllers, as in 0::/user.slice/app.slice/x.scope,
    // which leads to x.scope.
    if (line.substr(0, first) == "0" && controllers.empty()) unified = path;
    if (controllers == "name=systemd") named = path;
  }
  // A hybrid machine lists the unified line at its root while systemd's own hierarchy holds the unit.
  std::string_view path = unified.size() > 1 || named.empty() ? unified : named;
  auto slash = path.rfind('/');
  // A process at the root has the path "/", which gives an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ScopeResult join_app_scope(const std::string& app_id, const std::string& description) {
  if (auto id = unit_app_id(own_unit()); id && *id == app_id) return {ScopeOutcome::already_in_scope, own_unit()};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error->message;
    g_error_free(error);
    return {ScopeOutcome::no_user_systemd, "no session bus: " + why};
  }
  const auto pid = static_cast<std::uint32_t>(getpid());
  // The process id keeps two running copies apart, and unit_app_id reads the same id back:
  // app-org.foo.Bar-1234.scope gives org.foo.Bar.
  const std::string name = fmt::format("app-{}-{}.scope", app_id, pid);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&props, "(sv)", "Description", g_variant_new_string(description.c_str()));
  g_variant_builder_add(&props, "(sv)", "Slice", g_variant_new_string("app.slice"));
  // Lets systemd unload the scope even after a failure, so a dead one doesn't keep its name taken.
  g_variant_builder_add(&props, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  g_variant_builder_add(&props, "(sv)", "PIDs", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &pid, 1, sizeof pid));
  // Building the parameters consumes `props`, and the call consumes the parameters, so neither is
  // freed here. Mode "fail" refuses the job if it conflicts with one already queued; the null
  // stands for an empty array of further units.
  GVariant* ret = g_dbus_connection_call_sync(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
      "StartTransientUnit", g_variant_new("(ssa(sv)a(sa(sv)))", name.c_str(), "fail", &props, nullptr), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!ret) {
    // These two errors mean that nobody owns systemd's name on the bus, a normal state on some
    // machines. Others, a timeout included, count as a failure.
    const bool none = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    ScopeResult r{none ? ScopeOutcome::no_user_systemd : ScopeOutcome::failed, error->message};
    g_error_free(error);
    return r;
  }
  g_variant_unref(ret);
  // The job moves the process soon after the call; children started before that would stay behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (own_unit() != name) {
    // The clock is looked at only after a mismatch, so a move seen at the last moment still counts
    // as joined.
    if (std::chrono::steady_clock::now() > deadline)
      return {ScopeOutcome::failed, fmt::format("{} was started without this process", name)};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {ScopeOutcome::joined, name};
}

}  // namespace platform::linux_impl
