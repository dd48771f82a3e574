#include "app/run.hpp"

#include <glib.h>
#include <pthread.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/application.hpp"
#include "app/command_line.hpp"
#include "app/context.hpp"
#include "app/framework_commands.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "commands/catalogue.hpp"
#include "platform/install_layout.hpp"
#include "platform/linux/input/x11_clipboard.hpp"
#include "platform/linux/session/services.hpp"
#include "platform/linux/system/app_scope.hpp"
#include "platform/linux/system/main_loop.hpp"
#include "platform/linux/system/single_instance.hpp"
#include "platform/linux/system/updater.hpp"
#include "platform/linux/window/display_check.hpp"
#include "platform/linux/window/remote_web_host.hpp"
#include "platform/linux/window/start_files.hpp"
#include "platform/paths.hpp"
#include "platform/web_assets.hpp"
#include "util/fd_limit.hpp"
#include "util/heap.hpp"

namespace app {

namespace {

const auto g_process_start = std::chrono::steady_clock::now();
// Lives as long as the process; flushed before a restart and at the end.
std::unique_ptr<vlog::WriterGuard> g_log_guard;

[[noreturn]] void fatal(const std::string& message, int code = 101) {
  vlog::error(vlog::kRoot, "fatal error", {vlog::field("error", message)});
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

class DesktopApp final : public Application {
 public:
  AppContext ctx;
  std::shared_ptr<platform::linux_impl::RemoteWebHost> host;
  std::unique_ptr<platform::AppMenuBackend> app_menu;
  std::unique_ptr<util::Runtime> rt;
  platform::StateRegistry registry;
  Services svc;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Notifier> notifier;
  std::unique_ptr<platform::Autostart> autostart;
  std::unique_ptr<platform::Updater> updater;
  std::unique_ptr<platform::ProcessControl> process;
  std::unique_ptr<platform::linux_impl::LinuxDeepLinks> deep_links;
  SecondInstanceHandler second_instance;

  const AppContext& context() const override { return ctx; }
  platform::AppHandle& handle() override { return *host; }
  std::shared_ptr<platform::AppHandle> shared_handle() override { return host; }
  util::Runtime& runtime() override { return *rt; }
  platform::StateRegistry& states() override { return registry; }
  const Services& services() override { return svc; }
  std::shared_ptr<platform::Window> window(std::string_view label) override { return host->window(label); }
  std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& o) override {
    return host->create_window(o);
  }
  void set_window_event_handler(platform::WindowEventHandler handler) override {
    host->set_window_event_handler(std::move(handler));
  }
  void set_second_instance_handler(SecondInstanceHandler handler) override {
    host->run_on_main([&] { second_instance = std::move(handler); });
  }
  [[noreturn]] void exit(int code) override {
    process->exit(code);
    std::_Exit(code);
  }
};

// Every invocation's way in: framework calls by their prefix, the rest through the catalogue.
struct Dispatch {
  commands::Catalogue commands;
  commands::Catalogue framework;
  commands::Context ctx;
  std::atomic<bool> first{true};

  void invoke(std::string name, std::string payload, std::shared_ptr<platform::Window> window,
              platform::linux_impl::AnswerFn answer) {
    if (first.exchange(false)) {
      auto ms =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_process_start);
      vlog::info(vlog::kRoot, "first command",
                 {vlog::field("name", vlog::debug(name)), vlog::field("elapsed_ms", ms.count() / 1000.0)});
    }
    commands::Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.window = std::move(window);
    inv.respond = [answer = std::move(answer)](commands::Reply r) { answer({r.ok, std::move(r.json), r.bytes}); };
    const auto& table = inv.name.rfind("plugin:", 0) == 0 ? framework : commands;
    commands::dispatch(table, ctx, std::move(inv));
  }
};

// The context is built on its own thread with a large stack, as it may grow large.
AppContext build_context_on_thread() {
  struct Job {
    AppContext ctx;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "build-context");
    try {
      j->ctx = build_context();
    } catch (...) {
      j->panicked = true;
    }
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, &job) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  if (job.panicked) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    std::_Exit(101);
  }
  return std::move(job.ctx);
}

// Whichever way the program ends (Quit, the last window, SIGTERM at logout): what the user copied and
// the program holds goes to the clipboard manager, and the log is written out.
void before_exit() {
  platform::linux_impl::hand_clipboard_to_manager();
  if (g_log_guard) g_log_guard->flush();
}

// The desktop services that need no application context.
void make_desktop_services(DesktopApp& app, const std::vector<std::string>& full_argv) {
  app.opener = platform::linux_impl::make_opener();
  app.notifier = platform::linux_impl::make_libnotify(kProductName, platform::paths::kAppIdentifier);
  app.autostart =
      platform::linux_impl::make_xdg_autostart(platform::paths::xdg_config_home(), platform::paths::kAppIdentifier,
                                               "Vorpane", platform::linux_impl::current_exe());
  app.process = platform::linux_impl::make_process_control(full_argv, before_exit);
}

std::unique_ptr<platform::Updater> make_updater(const AppContext& ctx) {
  // A build without the updater: the package manager updates it.
  if (ctx.update_endpoint.empty()) return platform::linux_impl::make_package_managed_updater();
  platform::linux_impl::UpdaterConfig uc;
  uc.endpoint = ctx.update_endpoint;
  uc.public_key = ctx.update_public_key;
  uc.current_version = ctx.version;
  uc.install_path = platform::linux_impl::current_exe();
  uc.fetch_program = platform::install_layout::fetch_program();
  return platform::linux_impl::make_updater(std::move(uc));
}

// The application context, and the services made from it: deep links (its scheme) and the updater.
void load_context(DesktopApp& app, const std::vector<std::string>& args) {
  app.ctx = build_context_on_thread();
  DesktopApp* self = &app;
  app.deep_links = platform::linux_impl::make_deep_links(
      app.ctx.deep_link_scheme, args, [self](const std::vector<std::string>& links) {
        self->handle().emit("deep-link://new-url", nlohmann::ordered_json(links).dump());
      });
  app.updater = make_updater(app.ctx);
}

// The main loop, the runtime and the window host. The window host is a process of its own (GTK and
// WebKit), so the back end carries no toolkit.
void start_window_host(DesktopApp& app, std::shared_ptr<Dispatch> dispatch, bool automation) {
  platform::linux_impl::main_loop::adopt_current_thread();
  // The session's end (SIGTERM at logout) quits as the Quit entry does.
  platform::linux_impl::main_loop::quit_on_terminate();
  g_set_prgname("vorpane");
  app.rt = std::make_unique<util::Runtime>(2, 4);

  platform::linux_impl::RemoteHostOptions ho;
  ho.program = platform::linux_impl::window_host_program();
  ho.product_name = app.ctx.product_name;
  ho.content_security_policy = app.ctx.content_security_policy;
  ho.asset_roots = platform::paths::asset_roots();
  ho.on_invoke = [dispatch](std::string name, std::string payload, std::shared_ptr<platform::Window> w,
                            platform::linux_impl::AnswerFn answer) {
    dispatch->invoke(std::move(name), std::move(payload), std::move(w), std::move(answer));
  };
  ho.notifier = app.notifier.get();
  ho.automation = automation;
  ho.on_fatal = [](const std::string& why) { fatal("error while running application: " + why); };
  // The program ends with its last window, as a desktop program does.
  ho.on_last_window_closed = [] { platform::linux_impl::main_loop::quit(); };
  auto host = platform::linux_impl::start_window_host(std::move(ho));
  if (!host) fatal("error while running application: " + host.error());
  app.host = std::move(*host);
  DesktopApp* self = &app;
  app.app_menu = app.host->app_menu([self] { self->exit(0); });
  app.svc =
      Services{app.opener.get(),  &app.host->dialogs(), app.notifier.get(), app.autostart.get(),     app.updater.get(),
               app.process.get(), app.deep_links.get(), app.app_menu.get(), &app.host->key_capture()};
}

// The command catalogues behind the dispatcher, and what a later launch does by default.
void install_hooks(DesktopApp& app, Dispatch& dispatch) {
  dispatch.commands = commands::build_catalogue();
  register_framework_commands(dispatch.framework, app);
  dispatch.ctx.app = app.host;
  dispatch.ctx.states = &app.registry;
  dispatch.ctx.executor = app.rt->executor();
  DesktopApp* self = &app;
  app.second_instance = [self](const std::vector<std::string>&, const std::string&) {
    if (auto main = self->window("main")) {
      main->show();
      main->unminimize();
      main->set_focus();
    }
  };
}

void register_deep_link_handler(DesktopApp& app) {
  platform::linux_impl::HandlerPlaces places;
  places.data_home = platform::paths::xdg_data_home();
  for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) places.system_data_dirs.emplace_back(*d);
  places.claim_marker = platform::paths::state_dir() / "link-handler-claimed";
  auto r = app.deep_links->register_handler(places, platform::paths::kAppIdentifier, app.ctx.product_name,
                                            platform::linux_impl::current_exe());
  if (r)
    vlog::info(vlog::kRoot, "deep link handler", {vlog::field("outcome", *r)});
  else
    vlog::warn(vlog::kRoot, "deep link registration failed", {vlog::field("error", r.error())});
}

// What this start read (the window host's and WebKit's libraries, data and fonts), for the next
// start to read ahead: noted once the first view and its fonts are in.
void note_start_files(util::Runtime& rt) {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(rt.io(), std::chrono::seconds(5));
  timer->async_wait([timer, &rt](const boost::system::error_code& ec) {
    if (ec) return;
    asio::post(rt.blocking_pool(),
               [] { platform::linux_impl::note_mapped_files(platform::linux_impl::start_file_list()); });
  });
}

// The desktop's dialogs name the program by the unit it runs in; the window host started later
// inherits it.
void join_own_scope() {
  using platform::linux_impl::ScopeOutcome;
  auto r = platform::linux_impl::join_app_scope(platform::paths::kAppIdentifier, kProductName);
  switch (r.outcome) {
    case ScopeOutcome::joined:
      vlog::info(vlog::kRoot, "runs in a scope of its own", {vlog::field("unit", r.detail)});
      break;
    case ScopeOutcome::failed:
      vlog::warn(vlog::kRoot, "cannot run in a scope of its own", {vlog::field("error", r.detail)});
      break;
    case ScopeOutcome::no_user_systemd:
      vlog::debug(vlog::kRoot, "no user systemd to run in a scope of its own", {vlog::field("error", r.detail)});
      break;
    case ScopeOutcome::already_in_scope:
      break;
  }
}

}  // namespace

int run(int argc, char** argv, const RunHooks& hooks) {
  std::vector<std::string> full_argv(argv, argv + argc);
  // --help and --version answer before anything starts.
  auto command_line = parse_command_line(full_argv, kProductName, kVersion, hooks.takes_automation);
  std::fputs(command_line.out.c_str(), stdout);
  std::fputs(command_line.err.c_str(), stderr);
  if (!command_line.options) {
    std::fflush(nullptr);
    return command_line.exit_code;
  }

  util::tune_heap();
  // Descriptors are cheap; running out of them would refuse phones.
  util::raise_descriptor_limit();

  // 1. Logging.
  g_log_guard = vlog::init(vlog::Setup::from_environment());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 2. Single instance first: a later launch hands over and ends. Then the services that need no context.
  auto data_dir = platform::paths::app_data_dir();
  auto folder =
      platform::linux_impl::instance_folder(platform::paths::xdg_runtime_dir(), platform::paths::state_dir() / "run");
  if (!folder) fatal("single instance: " + folder.error());
  auto claim = platform::linux_impl::claim_single_instance(
      *folder, platform::linux_impl::instance_name(data_dir ? data_dir->string() : std::string()), args);
  if (!claim) fatal("single instance: " + claim.error());
  if (!claim->first) std::_Exit(0);
  // Without a display the window host cannot start: fail before the phone port listens and the link
  // handler is claimed, as the window host would after them.
  if (auto display = platform::linux_impl::check_display(); !display)
    fatal("error while running application: " + display.error());
  join_own_scope();
  // The libraries of the window host and WebKit are read ahead, while this process sets up.
  platform::linux_impl::read_ahead_in_background(platform::linux_impl::start_file_list());
  auto app = std::make_unique<DesktopApp>();
  make_desktop_services(*app, full_argv);

  // 3. The application context (the updater and the deep-link scheme come from it).
  load_context(*app, args);

  // 4. Main loop, runtime and window host.
  auto dispatch = std::make_shared<Dispatch>();
  start_window_host(*app, dispatch, command_line.options->automation);

  // 5. The command dispatcher and the second-launch handler.
  install_hooks(*app, *dispatch);

  // 6. The windows, then set-up (it installs the window-event rules), the deep-link handler and the
  // listener for later launches.
  for (const auto& w : app->ctx.windows) app->host->create_window(w);
  if (auto r = setup(*app); !r) fatal("Failed to setup app: " + r.error());
  if (data_dir) register_deep_link_handler(*app);
  DesktopApp* self = app.get();
  claim->first->start([self](std::vector<std::string> launch_args, std::string cwd) {
    self->deep_links->handle_arguments(launch_args);
    if (self->second_instance) self->second_instance(launch_args, cwd);
  });
  if (hooks.after_setup) hooks.after_setup(*app, *app->host, dispatch->commands, dispatch->framework, dispatch->ctx);
  note_start_files(*app->rt);

  // 7. The main loop; the program ends with it.
  app->host->run();
  before_exit();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace app
