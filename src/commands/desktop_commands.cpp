#include "commands/desktop_commands.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/i18n.hpp"
#include "base/log.hpp"
#include "link/pairing.hpp"
#include "link/records.hpp"
#include "platform/paths.hpp"
#include "storage/settings.hpp"
#include "storage/identity.hpp"

namespace commands {

namespace {

using phone_link::DiscoveryState;
using phone_link::ServerDiagnostics;
using phone_link::WsServerState;
using StatePtr = std::shared_ptr<WsServerState>;

template <class T>
util::Result<T> ok(T v) {
  return util::Result<T>(boost::system::in_place_value, std::move(v));
}
template <class T>
util::Result<T> err(std::string e) {
  return util::Result<T>(boost::system::in_place_error, std::move(e));
}

// Blocking work of an asynchronous command runs on threads of its own and resumes the command on
// its executor. The work is taken by reference and is never a temporary: g++ 12 destroys a
// temporary passed by value to a coroutine twice.
asio::thread_pool& blocking_threads() {
  static asio::thread_pool pool(2);
  return pool;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F& work) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(blocking_threads(), asio::use_awaitable));
  std::exception_ptr failure;
  std::optional<std::invoke_result_t<F&>> out;
  try {
    out.emplace(work());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace

util::Result<void> factory_reset(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Result<void>(boost::system::in_place_error, ec.message());
  const auto marker = dir / kFactoryResetMarker;
  std::FILE* f = std::fopen(marker.c_str(), "wb");
  if (!f) return util::Result<void>(boost::system::in_place_error, std::generic_category().message(errno));
  if (std::fclose(f) != 0) return util::Result<void>(boost::system::in_place_error, std::generic_category().message(errno));
  return {};
}

bool apply_pending_factory_reset(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto marker = dir / kFactoryResetMarker;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) return false;
  vlog::warn(vlog::kRoot, "factory reset sentinel found \xE2\x80\x94 wiping DB");
  // Each deletion on its own: a missing companion file is the normal case.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string("vorpane.db") + suffix), ec);
  std::filesystem::remove(marker, ec);
  return true;
}

Json server_info_json(const std::vector<phone_link::ServerAddress>& ranked, const std::optional<std::string>& bind_error,
                      const std::optional<std::string>& discovery_error) {
  Json addresses = Json::array();
  std::string previous;
  bool has_lan = false;
  for (const auto& a : ranked) {
    if (phone_link::interface_score(a.interface_name) >= 0) has_lan = true;
    std::string text = phone_link::ipv4_text(a.ipv4);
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

void register_desktop_commands(Catalogue& cat) {
  auto state = [] { return arg::state<WsServerState>("state"); };
  auto reg = [] { return arg::state<DiscoveryState>("reg"); };

  // Pairing.
  cat.add_sync(
      "issue_pairing_pin",
      [](StatePtr s) -> util::Result<Json> {
        auto r = phone_link::issue_pairing_pin(*s);
        if (!r) return err<Json>(r.error());
        return ok<Json>(Json(*r));
      },
      state());
  cat.add_sync(
      "pairing_status",
      [](StatePtr s) -> Json {
        auto r = phone_link::pairing_status(*s);
        return r ? Json(*r) : Json(nullptr);
      },
      state());
  cat.add_sync("cancel_pairing", [](StatePtr s) { phone_link::cancel_pairing(*s); }, state());

  // LAN announcement and server information. Starting registers with the responder and returns once
  // it has taken the records; probing and a later name collision are handled on its own thread.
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
        return ok<bool>(reg->is_discovery_running());
      },
      reg());
  cat.add_sync(
      "local_network_status", [](std::shared_ptr<DiscoveryState> reg) { return reg->is_discovery_running(); }, reg());

  // Settings of the desktop.
  cat.add_sync(
      "get_notifications_enabled", [](StatePtr s) { return s->notifications_enabled().load(); }, state());
  cat.add_sync(
      "set_backend_language", [](std::string language) { return i18n::set_backend_language(language); },
      arg::json<std::string>("language"));

  cat.add_async(
      "get_desktop_name",
      [](StatePtr s) -> asio::awaitable<util::Result<std::string>> {
        auto read = [s] { return storage::sync::read_desktop_name(s->pool()); };
        auto name = co_await blocking(read);
        if (!name) co_return err<std::string>(name.error().text());
        if (*name) co_return ok<std::string>(**name);
        co_return ok<std::string>(phone_link::default_desktop_name());
      },
      state());
  cat.add_async(
      "set_desktop_name",
      [](std::shared_ptr<DesktopControl> app, StatePtr s, std::string name)
          -> asio::awaitable<util::Result<std::string>> {
        auto trimmed = storage::trim_to_option(name);
        if (!trimmed) co_return err<std::string>("name must not be empty");
        // Stored first; the announcement follows only a successful write.
        auto apply = [app, s, n = *trimmed]() -> util::Result<void> {
          if (auto w = storage::sync::set_setting(s->pool(), "desktop_name", n); !w)
            return util::Result<void>(boost::system::in_place_error, w.error().text());
          if (auto reg = app->states ? app->states->get<DiscoveryState>() : nullptr)
            if (auto r = reg->restart_discovery(n); !r)
              vlog::warn(vlog::kRoot, "mDNS re-register failed", {vlog::field("error", r.error())});
          return {};
        };
        if (auto r = co_await blocking(apply); !r) co_return err<std::string>(r.error());
        co_return ok<std::string>(*trimmed);
      },
      arg::state<DesktopControl>("app"), state(), arg::json<std::string>("name"));
  cat.add_async(
      "set_tray_visible",
      [](std::shared_ptr<DesktopControl> app, StatePtr s, bool visible) -> asio::awaitable<util::Result<void>> {
        auto write = [s, visible] { return storage::sync::set_setting(s->pool(), "tray_visible", visible ? "true" : "false"); };
        if (auto w = co_await blocking(write); !w)
          co_return util::Result<void>(boost::system::in_place_error, w.error().text());
        if (app->set_tray_visible) app->set_tray_visible(visible);
        co_return util::Result<void>();
      },
      arg::state<DesktopControl>("app"), state(), arg::json<bool>("visible"));
  cat.add_async(
      "get_language",
      [](StatePtr s) -> asio::awaitable<util::Result<Json>> {
        auto read = [s] { return storage::sync::get_setting(s->pool(), "language"); };
        auto v = co_await blocking(read);
        if (!v) co_return err<Json>(v.error().text());
        if (!*v) co_return ok<Json>(nullptr);
        auto trimmed = storage::trim_to_option(**v);
        co_return ok<Json>(trimmed ? Json(*trimmed) : Json(nullptr));
      },
      state());
  cat.add_async(
      "set_notifications_enabled",
      [](StatePtr s, bool enabled) -> asio::awaitable<util::Result<void>> {
        auto write = [s, enabled] {
          return storage::sync::set_setting(s->pool(), "notifications_enabled", enabled ? "true" : "false");
        };
        if (auto w = co_await blocking(write); !w)
          co_return util::Result<void>(boost::system::in_place_error, w.error().text());
        s->notifications_enabled().store(enabled);
        co_return util::Result<void>();
      },
      state(), arg::json<bool>("enabled"));

  // Connected phones, longest connected first.
  cat.add_async(
      "connected_devices",
      [](StatePtr s) -> asio::awaitable<Json> {
        auto list = co_await phone_link::connected_devices(*s);
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.connected_at < b.connected_at; });
        co_return Json::parse(phone_link::to_json(list));
      },
      state());

  // Factory reset and windows.
  cat.add_sync(
      "factory_reset",
      [](std::shared_ptr<platform::AppHandle>) -> util::Result<void> {
        auto dir = platform::paths::app_data_dir();
        if (!dir) return util::Result<void>(boost::system::in_place_error, dir.error());
        return factory_reset(*dir);
      },
      arg::app());
  cat.add_sync(
      "window_minimize_native",
      [](std::shared_ptr<platform::Window> w) -> util::Result<void> {
        if (!w || !w->native_handle())
          return util::Result<void>(boost::system::in_place_error, std::string("window has no native handle"));
        w->minimize();
        return {};
      },
      arg::window());
  cat.add_sync(
      "hide_window_buttons", [](std::shared_ptr<platform::AppHandle>, std::string) {}, arg::app(),
      arg::json<std::string>("label"));

  // Answers of features that exist only on other desktops.
  cat.add_sync("accessibility_status", [](std::shared_ptr<platform::AppHandle>) { return true; }, arg::app());
  cat.add_sync("accessibility_request", [](std::shared_ptr<platform::AppHandle>) { return true; }, arg::app());
  cat.add_sync("list_shortcuts", [](std::shared_ptr<platform::AppHandle>) { return Json::array(); }, arg::app());
  cat.add_sync("automation_status_shortcuts", [](std::shared_ptr<platform::AppHandle>) { return 0; }, arg::app());
  cat.add_sync("automation_request_shortcuts", [](std::shared_ptr<platform::AppHandle>) { return 0; }, arg::app());
  cat.add_sync(
      "dev_resync_bundled_plugins", [](std::shared_ptr<platform::AppHandle>) { return Json::array(); }, arg::app());
}

}  // namespace commands
