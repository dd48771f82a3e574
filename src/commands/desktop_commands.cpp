/*
 * Serves the UI's requests about the desktop side: pairing, LAN discovery, settings, the device
 * list, window actions and the factory reset. The setters that store a value write it first and
 * touch the running parts (announcement, tray, in-memory flag) only when the write succeeded. The
 * reset works in two halves: factory_reset only leaves a marker file, and
 * apply_pending_factory_reset deletes the database when it finds that marker.
 * register_desktop_commands gathers the groups into one catalogue.
 */
#include "commands/desktop_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/i18n.hpp"
#include "base/log.hpp"
#include "commands/command_support.hpp"
#include "link/pairing.hpp"
#include "link/records.hpp"
#include "platform/paths.hpp"
#include "storage/identity.hpp"
#include "storage/settings.hpp"

namespace commands {

namespace {

using phone_link::DiscoveryState;
using phone_link::ServerDiagnostics;

using util::err;
using util::ok;

}  // namespace

// Deletes nothing itself: it leaves an empty marker for apply_pending_factory_reset. An existing
// directory is no error, and opening with "wb" empties an old marker, so asking twice equals
// asking once.
util::Result<void> factory_reset(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err<void>(ec.message());
  const auto marker = dir / kFactoryResetMarker;
  std::FILE* f = std::fopen(marker.c_str(), "wb");
  if (!f) return err<void>(std::generic_category().message(errno));
  // fclose can report an error of its own, so success is claimed only once it returns 0.
  if (std::fclose(f) != 0) return err<void>(std::generic_category().message(errno));
  return {};
}

// Answers whether a marker was found. It has to run while nothing holds the database open: on
// POSIX systems a deleted file lives on for whoever has it open.
bool apply_pending_factory_reset(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto marker = dir / kFactoryResetMarker;
  // symlink_status does not follow links, so a marker that is a link with a missing target still
  // counts.
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) return false;
  vlog::warn(vlog::kRoot, "factory reset sentinel found \xE2\x80\x94 wiping DB");
  // Each deletion on its own: a missing companion file is the normal case.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(dir / (std::string("vorpane.db") + suffix), ec);
  // The marker goes last: if the process dies midway, the next call finds it and wipes again.
  std::filesystem::remove(marker, ec);
  return true;
}

// Builds the answer from ranked addresses, keeping their order. Missing errors become null, so the
// keys are present either way.
Json server_info_json(const std::vector<phone_link::ServerAddress>& ranked,
                      const std::optional<std::string>& bind_error, const std::optional<std::string>& discovery_error) {
  Json addresses = Json::array();
  std::string previous;
  bool has_lan = false;
  for (const auto& a : ranked) {
    // Tested before the duplicate check, so a skipped address still counts for hasPhysicalLan. One
    // score of 0 or more is enough.
    if (phone_link::interface_score(a.interface_name) >= 0) has_lan = true;
    std::string text = phone_link::ipv4_text(a.ipv4);
    // Drops only neighbours that are equal: A, A, B gives A, B, while A, B, A keeps all three.
    if (!addresses.empty() && text == previous) continue;
    addresses.push_back(text);
    previous = std::move(text);
  }
  Json out = Json::object();
  out["port"] = phone_link::kWsPort;
  out["addresses"] = std::move(addresses);
  out["hasPhysicalLan"] = has_lan;
  out["bindError"] = bind_error ? Json(*bind_error) : Json(nullptr);
  out["discoveryError"] = discovery_error ? Json(*discovery_error) : Json(nullptr);
  return out;
}

namespace {

auto reg() { return arg::state<DiscoveryState>("reg"); }

// Stores a "true"/"false" setting.
asio::awaitable<util::Result<void>> store_flag(const storage::Pool& pool, std::string_view key, bool on) {
  // The pool and key are borrowed, so they have to live until this coroutine has finished; its
  // callers keep the pool pointer in their own frame and pass literals as keys.
  auto op = storage::set_setting(pool, std::string(key), on ? "true" : "false");
  auto w = co_await std::move(op);
  if (!w) co_return err<void>(w.error().text());
  co_return util::Result<void>();
}

void register_pairing(Catalogue& cat) {
  cat.add_sync(
      "issue_pairing_pin",
      // Null: many wrong PINs were tried this hour, and the next PIN waits for "confirm" from the user.
      [](StatePtr s, std::optional<bool> confirm) -> util::Result<Json> {
        auto r = phone_link::issue_pairing_pin(*s, confirm.value_or(false));
        if (!r) return err<Json>(r.error());
        // The result has two layers: a failed Result was answered above, and an empty optional
        // inside a good one becomes null.
        return ok<Json>(*r ? Json(**r) : Json(nullptr));
      },
      state_arg(), arg::json<std::optional<bool>>("confirm"));
  cat.add_sync(
      "pairing_status",
      [](StatePtr s) -> Json {
        auto r = phone_link::pairing_status(*s);
        return r ? Json(*r) : Json(nullptr);
      },
      state_arg());
  cat.add_sync(
      "cancel_pairing", [](StatePtr s) { phone_link::cancel_pairing(*s); }, state_arg());
}

// LAN announcement and server information. Starting registers with the responder and returns once
// it has taken the records; probing and a later name collision are handled on its own thread.
void register_discovery(Catalogue& cat) {
  cat.add_sync(
      "server_info",
      [](std::shared_ptr<ServerDiagnostics> diag, std::shared_ptr<DiscoveryState> reg) -> util::Result<Json> {
        auto ranked = phone_link::list_server_addresses(platform::list_network_interfaces);
        if (!ranked) return err<Json>(ranked.error());
        return ok<Json>(server_info_json(*ranked, diag->bind_error(), reg->last_discovery_error()));
      },
      arg::state<ServerDiagnostics>("diag"), reg());
  cat.add_sync(
      "local_network_request",
      [](std::shared_ptr<DiscoveryState> reg) -> util::Result<bool> {
        if (auto r = reg->start_discovery(); !r) return err<bool>("dns-sd: " + r.error());
        // Asked after the start rather than assumed, so the answer is the state's own.
        return ok<bool>(reg->is_discovery_running());
      },
      reg());
  cat.add_sync(
      "local_network_status", [](std::shared_ptr<DiscoveryState> reg) { return reg->is_discovery_running(); }, reg());
}

asio::awaitable<util::Result<std::string>> get_desktop_name(PoolPtr pool) {
  auto op = storage::read_desktop_name(*pool);
  auto name = co_await std::move(op);
  if (!name) co_return err<std::string>(name.error().text());
  // The optional inside tells a stored name from none; with none, the default is answered but not
  // stored.
  if (*name) co_return ok<std::string>(**name);
  co_return ok<std::string>(phone_link::default_desktop_name());
}

// Stored first; the announcement follows only a successful write.
asio::awaitable<util::Result<std::string>> set_desktop_name(std::shared_ptr<DesktopControl> app, PoolPtr pool,
                                                            std::string name) {
  auto trimmed = storage::trim_to_option(name);
  // Rejected before anything is written, so the stored name stays as it was.
  if (!trimmed) co_return err<std::string>("name must not be empty");
  auto op = storage::set_setting(*pool, "desktop_name", *trimmed);
  if (auto w = co_await std::move(op); !w) co_return err<std::string>(w.error().text());
  // The states pointer may be null and the lookup may find no DiscoveryState; the new name is then
  // stored without an announcement. A failed restart is only logged, because the name is saved
  // already.
  if (auto reg = app->states ? app->states->get<DiscoveryState>() : nullptr)
    if (auto r = reg->restart_discovery(*trimmed); !r)
      vlog::warn(vlog::kRoot, "mDNS re-register failed", {vlog::field("error", r.error())});
  co_return ok<std::string>(*trimmed);
}

asio::awaitable<util::Result<void>> set_tray_visible(std::shared_ptr<DesktopControl> app, PoolPtr pool, bool visible) {
  auto op = store_flag(*pool, "tray_visible", visible);
  if (auto w = co_await std::move(op); !w) co_return w;
  // The hook is optional; without it just the setting changes.
  if (app->set_tray_visible) app->set_tray_visible(visible);
  co_return util::Result<void>();
}

asio::awaitable<util::Result<Json>> get_language(PoolPtr pool) {
  auto op = storage::get_setting(*pool, "language");
  auto v = co_await std::move(op);
  if (!v) co_return err<Json>(v.error().text());
  // An unset language and one that trims to nothing both answer null.
  if (!*v) co_return ok<Json>(nullptr);
  auto trimmed = storage::trim_to_option(**v);
  co_return ok<Json>(trimmed ? Json(*trimmed) : Json(nullptr));
}

asio::awaitable<util::Result<void>> set_notifications_enabled(PoolPtr pool, StatePtr s, bool enabled) {
  auto op = store_flag(*pool, "notifications_enabled", enabled);
  if (auto w = co_await std::move(op); !w) co_return w;
  // get_notifications_enabled reads this in-memory flag, not the database, so it changes only
  // after the write to keep both equal.
  s->notifications_enabled().store(enabled);
  co_return util::Result<void>();
}

void register_settings(Catalogue& cat) {
  cat.add_sync(
      "get_notifications_enabled", [](StatePtr s) { return s->notifications_enabled().load(); }, state_arg());
  cat.add_async("set_notifications_enabled", set_notifications_enabled, pool_arg(), state_arg(),
                arg::json<bool>("enabled"));
  cat.add_sync(
      "set_backend_language", [](std::string language) { return i18n::set_backend_language(language); },
      arg::json<std::string>("language"));
  cat.add_async("get_language", get_language, pool_arg());
  cat.add_async("get_desktop_name", get_desktop_name, pool_arg());
  cat.add_async("set_desktop_name", set_desktop_name, arg::state<DesktopControl>("app"), pool_arg(),
                arg::json<std::string>("name"));
  cat.add_async("set_tray_visible", set_tray_visible, arg::state<DesktopControl>("app"), pool_arg(),
                arg::json<bool>("visible"));
  // {hosted, gnome}: the window tells a GNOME user without a tray host how to get the icon.
  cat.add_sync(
      "tray_host_status",
      [](std::shared_ptr<DesktopControl> app) {
        // Without a tray_hosted hook the tray counts as hosted.
        return Json{{"hosted", !app->tray_hosted || app->tray_hosted()}, {"gnome", app->gnome}};
      },
      arg::state<DesktopControl>("app"));
}

// Connected phones, longest connected first.
asio::awaitable<JsonText> connected_devices(StatePtr s) {
  auto list = co_await phone_link::connected_devices(*s);
  // Stable, so phones with equal connected_at keep the order in which they came: times 5, 3, 5
  // become 3, then the two 5s as listed.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.connected_at < b.connected_at; });
  co_return JsonText{phone_link::to_json(list)};
}

// Factory reset and windows.
void register_reset_and_windows(Catalogue& cat) {
  cat.add_sync(
      "factory_reset",
      [](std::shared_ptr<platform::AppHandle>) -> util::Result<void> {
        auto dir = platform::paths::app_data_dir();
        if (!dir) return err<void>(dir.error());
        return factory_reset(*dir);
      },
      arg::app());
  cat.add_sync(
      "window_minimize_native",
      [](std::shared_ptr<platform::Window> w) -> util::Result<void> {
        // Covers a call without a window as well as a window without a handle, both with the same
        // text.
        if (!w || !w->native_handle()) return err<void>("window has no native handle");
        w->minimize();
        return {};
      },
      arg::window());
  // Accepts its arguments and does nothing, so a caller gets success instead of an unknown
  // command.
  cat.add_sync(
      "hide_window_buttons", [](std::shared_ptr<platform::AppHandle>, std::string) {}, arg::app(),
      arg::json<std::string>("label"));
}

// Answers of features that exist only on other desktops.
void register_other_desktop_answers(Catalogue& cat) {
  // Fixed answers: the app handle is taken but not used in any of these.
  cat.add_sync(
      "accessibility_status", [](std::shared_ptr<platform::AppHandle>) { return true; }, arg::app());
  cat.add_sync(
      "accessibility_request", [](std::shared_ptr<platform::AppHandle>) { return true; }, arg::app());
  cat.add_sync(
      "list_shortcuts", [](std::shared_ptr<platform::AppHandle>) { return Json::array(); }, arg::app());
  cat.add_sync(
      "automation_status_shortcuts", [](std::shared_ptr<platform::AppHandle>) { return 0; }, arg::app());
  cat.add_sync(
      "automation_request_shortcuts", [](std::shared_ptr<platform::AppHandle>) { return 0; }, arg::app());
  cat.add_sync(
      "dev_resync_bundled_plugins", [](std::shared_ptr<platform::AppHandle>) { return Json::array(); }, arg::app());
}

}  // namespace

void register_desktop_commands(Catalogue& cat) {
  register_pairing(cat);
  register_discovery(cat);
  register_settings(cat);
  cat.add_async("connected_devices", connected_devices, state_arg());
  register_reset_and_windows(cat);
  register_other_desktop_answers(cat);
}

}  // namespace commands
