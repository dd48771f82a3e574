#include "app/setup.hpp"

#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <system_error>

#include "actions/executor.hpp"
#include "actions/state.hpp"
#include "app/address_watch.hpp"
#include "app/app_menu.hpp"
#include "app/claude_windows.hpp"
#include "app/secret_gate.hpp"
#include "app/tray.hpp"
#include "app/window_rules.hpp"
#include "base/i18n.hpp"
#include "base/log.hpp"
#include "claude_usage/state.hpp"
#include "commands/desktop_commands.hpp"
#include "discord/relay.hpp"
#include "link/discovery.hpp"
#include "link/state.hpp"
#include "link/ws_server.hpp"
#include "lookups/lookups.hpp"
#include "obs/action.hpp"
#include "obs/state.hpp"
#include "platform/host.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/secrets/secret_store.hpp"
#include "platform/linux/session/avahi_mdns.hpp"
#include "platform/linux/session/dbus_tray.hpp"
#include "platform/paths.hpp"
#include "plugins/environment.hpp"
#include "storage/identity.hpp"
#include "storage/obs_config.hpp"
#include "storage/pool.hpp"
#include "storage/settings.hpp"
#include "util/encoding.hpp"

namespace app {

namespace {

// Each step is logged at debug level, so a start can be followed with VORPANE_LOG=debug.
void step(std::string_view name) { vlog::debug(vlog::kRoot, "set-up step", {vlog::field("step", name)}); }

// Back ends that live as long as the process.
struct DesktopBackends {
  std::unique_ptr<platform::TrayBackend> tray;
  std::unique_ptr<platform::NetworkWatch> network;
};

// The state objects that commands and actions look up; the OBS state is wired further on.
std::shared_ptr<obs::ObsState> manage_shared_state(Application& app) {
  step("shared state");
  auto& states = app.states();
  states.manage(std::make_shared<actions::HotkeyRecordingState>());
  states.manage(std::make_shared<actions::HotkeyCapture>(
      actions::HotkeyCapture{app.services().key_capture ? *app.services().key_capture : platform::x11_key_capture()}));
  states.manage(std::make_shared<lookups::InstalledAppsCache>());
  states.manage(std::make_shared<lookups::DesktopLookups>(lookups::DesktopLookups{
      platform::xdg_app_catalog(), platform::pixbuf_icon_images(), app.runtime().blocking_pool()}));
  auto obs_state = std::make_shared<obs::ObsState>();
  states.manage(obs_state);
  states.manage(
      std::make_shared<plugins::PluginEnvironment>(plugins::PluginEnvironment::desktop(platform::gio_launcher())));
  return obs_state;
}

util::Result<void> build_window_menu_and_tray(Application& app, DesktopBackends& backends) {
  step("window frame");
  // The page draws its own title area; the window keeps its taskbar entry and can be minimised.
  if (auto main = app.window(kMainWindow)) main->set_decorations(false);
  install_window_rules(app);

  step("application menu");
  if (auto* menu = app.services().app_menu)
    if (auto r = build_app_menu(app, *menu); !r) return r.error();

  step("tray icon");
  backends.tray = platform::linux_impl::make_dbus_tray();
  return tray::build_tray(app, *backends.tray);
}

// The private data folder, where a pending factory reset is carried out before the database opens.
util::Result<storage::Pool> open_data(Application& app, std::shared_ptr<commands::SecretStoreStatus>& secrets) {
  step("application data folder");
  auto dir = platform::paths::app_data_dir();
  if (!dir) return dir.error();
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return ec.message();
  // Private also when an older version made it with the default mode.
  std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);
  if (ec) return ec.message();

  const auto db_path = *dir / "vorpane.db";
  commands::apply_pending_factory_reset(*dir);
  vlog::info(vlog::kRoot, "opening database", {vlog::Field{"db_path", vlog::debug(db_path.string())}});
  storage::DatabaseOptions options;
  auto chosen = std::make_shared<ChosenSecretStore>();
  options.secrets = chosen;
  auto pool = storage::sync::open_database(db_path, options);
  if (!pool) return pool.error().text();
  step("secret store");
  secrets = choose_secret_store(app, *pool, chosen, *dir / "keys");
  return std::move(*pool);
}

util::Result<std::shared_ptr<phone_link::WsServerState>> make_link_state(Application& app, const storage::Pool& pool) {
  step("executor and key pair");
  // The obs action looks its state up on every press; it lives as long as the process.
  static const obs::ObsAction obs_action(app.states());
  actions::Executor executor(actions::Desktop{app.handle(), platform::desktop_keyboard(), platform::gio_launcher()},
                             actions::registration_list({&obs_action}));
  auto keys = storage::sync::load_or_create_noise_keypair(pool);
  if (!keys) return keys.error().text();
  const std::string public_hex =
      util::to_hex(std::string_view(reinterpret_cast<const char*>(keys->public_key.data()), keys->public_key.size()));
  auto ws = std::make_shared<phone_link::WsServerState>(
      pool, executor, app.shared_handle(),
      std::vector<std::uint8_t>(keys->private_key.begin(), keys->private_key.end()), public_hex);
  // The state holds the one copy the link needs from here on.
  sodium_memzero(keys->private_key.data(), keys->private_key.size());
  return ws;
}

void apply_stored_settings(Application& app, const storage::Pool& pool, phone_link::WsServerState& ws,
                           obs::ObsState& obs_state) {
  obs_state.password_source = obs::stored_password(pool);

  step("stored settings");
  if (auto on = storage::sync::get_notifications_enabled(pool)) ws.notifications_enabled().store(*on);
  if (auto visible = storage::sync::get_tray_visible(pool); visible && !*visible) tray::set_visible(app, false);
  if (auto config = storage::sync::load_obs_config(pool); config && *config) {
    // Driven to completion here: set-up finishes before any command or phone reads the state.
    std::optional<storage::ObsConfig> stored = std::move(*config);
    boost::asio::co_spawn(app.runtime().executor(), obs::set_config(obs_state, std::move(stored)),
                          boost::asio::use_future)
        .get();
  }
}

std::string stored_desktop_name(const storage::Pool& pool) {
  if (auto n = storage::sync::read_desktop_name(pool); n && *n) return **n;
  return phone_link::default_desktop_name();
}

std::string stored_server_id(const storage::Pool& pool) {
  auto id = storage::sync::get_or_create_server_id(pool);
  if (id) return *id;
  vlog::warn(vlog::kRoot, "serverId load failed; mDNS TXT will use a temporary id",
             {vlog::field("error", id.error().text())});
  return util::new_uuid_v4();
}

// The phone server, the Discord relay and the LAN announcement, and what the commands need of them.
void start_servers(Application& app, std::shared_ptr<const phone_link::WsServerState> ws, std::string server_id,
                   std::string desktop_name, DesktopBackends& backends) {
  step("servers");
  auto& states = app.states();
  auto diagnostics = std::make_shared<phone_link::ServerDiagnostics>();
  states.manage(diagnostics);
  // The built-in Discord plug-in asks for the port and key (`discord_relay_endpoint`).
  states.manage(std::make_shared<discord::RelayEndpoint>(discord::start_discord_relay(app.runtime().executor())));
  {
    phone_link::ListenAddress address;  // 0.0.0.0:8765
    phone_link::ServerHooks hooks;
    hooks.diagnostics = diagnostics;
    boost::asio::co_spawn(app.runtime().executor(),
                          phone_link::run_ws_server(std::move(ws), app.runtime().connections(), address, hooks),
                          boost::asio::detached);
  }
  states.manage(std::make_shared<commands::DesktopControl>(
      commands::DesktopControl{[&app](bool visible) { tray::set_visible(app, visible); }, &states,
                               [&app] { return tray::hosted(app); }, platform::linux_impl::gnome_session()}));
  states.manage(std::make_shared<phone_link::DiscoveryState>(
      std::move(server_id), std::move(desktop_name), phone_link::kWsPort, platform::linux_impl::make_avahi_responder(),
      platform::list_network_interfaces));
  // Set up on the main thread, whose loop delivers the monitor's signals.
  backends.network = watch_addresses(app.shared_handle(), platform::list_network_interfaces);
}

// Everything that needs the key pair: the phone link and the servers, and what builds on them.
util::Result<void> start_link(Application& app, const storage::Pool* pool,
                              const std::shared_ptr<obs::ObsState>& obs_state, DesktopBackends* backends) {
  auto& states = app.states();
  auto link = make_link_state(app, *pool);
  if (!link) return link.error();
  auto ws = std::move(*link);
  apply_stored_settings(app, *pool, *ws, *obs_state);
  ws->set_obs_probe(obs::connected_probe(obs_state));
  states.manage(ws);

  step("desktop name and server identity");
  auto name = stored_desktop_name(*pool);
  auto id = stored_server_id(*pool);

  // The Claude meters seal their credentials with the database's protector.
  states.manage(claude_usage::make_state(claude_usage::protector_sealer(pool->protector()), app.services().opener,
                                         make_claude_windows(app), app.runtime().blocking_pool()));

  start_servers(app, ws, std::move(id), std::move(name), *backends);
  step("done");
  return {};
}

}  // namespace

std::string choose_language(const std::optional<std::string>& stored, const std::vector<std::string>& ui_languages) {
  if (stored)
    if (auto code = i18n::normalize_language(*stored)) return *code;
  if (!ui_languages.empty())
    if (auto code = i18n::normalize_language(ui_languages.front())) return *code;
  return "en";
}

util::Result<void> setup(Application& app) {
  auto& states = app.states();
  auto obs_state = manage_shared_state(app);

  auto backends = std::make_shared<DesktopBackends>();
  if (auto r = build_window_menu_and_tray(app, *backends); !r) return r;
  states.manage(backends);

  std::shared_ptr<commands::SecretStoreStatus> secrets;
  auto pool = open_data(app, secrets);
  if (!pool) return pool.error();

  step("language");
  {
    auto stored = storage::sync::get_language(*pool);
    i18n::set_locale(choose_language(stored ? *stored : std::nullopt, platform::preferred_ui_languages()));
  }
  // The page and the list commands need no secret; the phone link waits for a locked keyring.
  states.manage(std::make_shared<storage::Pool>(*pool));
  return start_when_unlocked(app, std::move(secrets), [&app, pool = std::move(*pool), obs_state, backends] {
    return start_link(app, &pool, obs_state, backends.get());
  });
}

}  // namespace app
