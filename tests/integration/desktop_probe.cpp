// Drives the desktop's commands in-process against the real responder and network interfaces:
// each line on standard input is "<command> <json arguments>", each answer one line "ok <json>" or
// "err <json>". The database lives in the folder given as the only argument.
#include <iostream>
#include <string>

#include <boost/asio/post.hpp>
#include <future>

#include "commands/catalogue.hpp"
#include "commands/desktop_commands.hpp"
#include "link/discovery.hpp"
#include "link/state.hpp"
#include "platform/linux/session/avahi_mdns.hpp"
#include "storage/identity.hpp"
#include "storage/pool.hpp"
#include "support/fake_app.hpp"
#include "util/encoding.hpp"

namespace {

// Opening always fails: the returned string becomes the error of the Result. A command that needs
// key input is answered with "err" and types nothing on the machine running the test.
struct NoKeyboard : platform::Keyboard {
  util::Result<std::unique_ptr<platform::InputSession>> open() override { return std::string("no keyboard here"); }
};
struct NoLauncher : platform::Launcher {
  util::Result<void> open_url(std::string_view) override { return std::string("no launcher here"); }
  util::Result<void> open_path(std::string_view) override { return std::string("no launcher here"); }
  util::Result<void> spawn_detached(const std::vector<std::string>&) override {
    return std::string("no launcher here");
  }
};

}  // namespace

// Exits with 2 on a wrong argument count and 1 when the database cannot be opened; otherwise
// serves until standard input closes.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop_probe <data folder>\n";
    return 2;
  }
  util::Runtime runtime;
  auto app = std::make_shared<testing_support::FakeApp>();
  NoKeyboard keyboard;
  NoLauncher launcher;

  auto pool = storage::sync::open_database(std::filesystem::path(argv[1]) / "vorpane.db");
  if (!pool) {
    std::cerr << pool.error().text() << "\n";
    return 1;
  }
  // A failure here or on the next line does not end the program, since a fallback is chosen when
  // the discovery state is built below.
  auto server_id = storage::sync::get_or_create_server_id(*pool);
  auto name = storage::sync::read_desktop_name(*pool);
  platform::StateRegistry states;
  actions::Executor executor(actions::Desktop{*app, keyboard, launcher});
  states.manage(std::make_shared<phone_link::WsServerState>(*pool, executor, app, std::vector<std::uint8_t>(32),
                                                            std::string(64, '0')));
  states.manage(std::make_shared<phone_link::ServerDiagnostics>());
  states.manage(std::make_shared<storage::Pool>(*pool));
  states.manage(std::make_shared<commands::DesktopControl>(commands::DesktopControl{[](bool) {}, &states, {}, false}));
  // The name is wrapped twice, a Result around an optional, so both are tested before **name; a
  // read error and an unset name both give the default.
  states.manage(std::make_shared<phone_link::DiscoveryState>(
      server_id ? *server_id : util::new_uuid_v4(), (name && *name) ? **name : phone_link::default_desktop_name(),
      phone_link::kWsPort, platform::linux_impl::make_avahi_responder(), platform::list_network_interfaces));

  auto catalogue = commands::build_catalogue();
  commands::Context ctx{app, &states, runtime.executor()};
  std::string line;
  std::cout << "ready " << (server_id ? *server_id : "") << std::endl;
  while (std::getline(std::cin, line)) {
    // Only the first space splits, so the JSON may contain spaces. Without one, substr(0, npos)
    // takes the whole line as the name and the payload is "{}".
    auto space = line.find(' ');
    commands::Invocation inv;
    inv.name = line.substr(0, space);
    inv.payload = space == std::string::npos ? std::string("{}") : line.substr(space + 1);
    std::promise<commands::Reply> done;
    // Capturing by reference holds because get() below blocks until the reply has come, which also
    // keeps answers in the order of the lines.
    inv.respond = [&done](commands::Reply r) { done.set_value(std::move(r)); };
    commands::dispatch(catalogue, ctx, std::move(inv));
    auto reply = done.get_future().get();
    std::cout << (reply.ok ? "ok " : "err ") << reply.json << std::endl;
  }
  // The runtime is declared first and so destroyed last; it is stopped here, before the states and
  // catalogue its work may use go away.
  runtime.stop();
  return 0;
}
