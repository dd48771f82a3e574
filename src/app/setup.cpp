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
#include "obs/action.hpp"
#include "obs/state.hpp"
#include "platform/host.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/avahi_mdns.hpp"
#include "platform/linux/dbus_tray.hpp"
#include "platform/linux/secret_store.hpp"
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
  step("shared state");
  states.manage(std::make_shared<actions::HotkeyRecordingState>());
  states.manage(std::make_shared<actions::InstalledAppsCache>());
  states.manage(std::make_shared<actions::DesktopLookups>(
      actions::DesktopLookups{platform::x11_key_capture(), platform::pixbuf_icon_images(), platform::glib_key_files(),
                              app.runtime().blocking_pool()}));
  auto obs_state = std::make_shared<obs::ObsState>();
  states.manage(obs_state);
  states.manage(
      std::make_shared<plugins::PluginEnvironment>(plugins::PluginEnvironment::desktop(platform::gio_launcher())));

  step("window frame");
  // The page draws its own title area; the window keeps its taskbar entry and can be minimised.
  if (auto main = app.window(kMainWindow)) main->set_decorations(false);
  install_window_rules(app);

  step("application menu");
  auto backends = std::make_shared<DesktopBackends>();
  if (auto* menu = app.services().app_menu)
    if (auto r = build_app_menu(app, *menu); !r) return r.error();

  step("tray icon");
  backends->tray = platform::linux_impl::make_dbus_tray();
  if (auto r = tray::build_tray(app, *backends->tray); !r) return r.error();
  states.manage(backends);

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
  options.secrets = platform::linux_impl::open_secret_store(*dir / "keys");
  auto pool = storage::sync::open_database(db_path, options);
  if (!pool) return pool.error().text();

  step("language");
  {
    auto stored = storage::sync::get_language(*pool);
    i18n::set_locale(choose_language(stored ? *stored : std::nullopt, platform::preferred_ui_languages()));
  }

  step("executor and key pair");
  // The obs action looks its state up on every press; it lives as long as the process.
  static const obs::ObsAction obs_action(app.states());
  actions::Executor executor(actions::Desktop{app.handle(), platform::x11_keyboard(), platform::gio_launcher()},
                             actions::registration_list({&obs_action}));
  auto keys = storage::sync::load_or_create_noise_keypair(*pool);
  if (!keys) return keys.error().text();
  const std::string public_hex =
      util::to_hex(std::string_view(reinterpret_cast<const char*>(keys->public_key.data()), keys->public_key.size()));
  auto ws = std::make_shared<phone_link::WsServerState>(
      *pool, executor, app.shared_handle(),
      std::vector<std::uint8_t>(keys->private_key.begin(), keys->private_key.end()), public_hex);
  // The state holds the one copy the link needs from here on.
  sodium_memzero(keys->private_key.data(), keys->private_key.size());

  obs_state->password_source = obs::stored_password(*pool);

  step("stored settings");
  if (auto on = storage::sync::get_notifications_enabled(*pool)) ws->notifications_enabled().store(*on);
  if (auto visible = storage::sync::get_tray_visible(*pool); visible && !*visible) tray::set_visible(app, false);
  if (auto config = storage::sync::load_obs_config(*pool); config && *config) {
    // Driven to completion here: set-up finishes before any command or phone reads the state.
    std::optional<storage::ObsConfig> stored = std::move(*config);
    boost::asio::co_spawn(app.runtime().executor(), obs::set_config(*obs_state, std::move(stored)),
                          boost::asio::use_future)
        .get();
  }
  ws->set_obs_probe(obs::connected_probe(obs_state));
  states.manage(ws);
  states.manage(std::make_shared<storage::Pool>(*pool));

  step("desktop name and server identity");
  std::string desktop_name;
  if (auto n = storage::sync::read_desktop_name(*pool); n && *n)
    desktop_name = **n;
  else
    desktop_name = phone_link::default_desktop_name();

  std::string server_id;
  if (auto id = storage::sync::get_or_create_server_id(*pool)) {
    server_id = *id;
  } else {
    vlog::warn(vlog::kRoot, "serverId load failed; mDNS TXT will use a temporary id",
               {vlog::field("error", id.error().text())});
    server_id = storage::new_uuid_v4();
  }

  // The Claude meters seal their credentials with the database's protector.
  states.manage(claude_usage::make_state(claude_usage::protector_sealer(pool->protector()), app.services().opener,
                                         make_claude_windows(app), app.runtime().blocking_pool()));

  step("servers");
  auto diagnostics = std::make_shared<phone_link::ServerDiagnostics>();
  states.manage(diagnostics);
  discord::start_discord_relay(app.runtime().executor());
  {
    phone_link::ListenAddress address;  // 0.0.0.0:8765
    phone_link::ServerHooks hooks;
    hooks.diagnostics = diagnostics;
    std::shared_ptr<const phone_link::WsServerState> shared = ws;
    boost::asio::co_spawn(app.runtime().executor(), phone_link::run_ws_server(shared, address, hooks),
                          boost::asio::detached);
  }
  states.manage(std::make_shared<commands::DesktopControl>(
      commands::DesktopControl{[&app](bool visible) { tray::set_visible(app, visible); }, &states}));
  states.manage(std::make_shared<phone_link::DiscoveryState>(server_id, desktop_name, phone_link::kWsPort,
                                                             platform::linux_impl::make_avahi_responder(),
                                                             platform::list_network_interfaces));
  // Set up on the main thread, whose loop delivers the monitor's signals.
  backends->network = watch_addresses(app.shared_handle(), platform::list_network_interfaces);
  step("done");
  return {};
}

}  // namespace app
