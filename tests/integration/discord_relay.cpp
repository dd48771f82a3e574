// Hosts the Discord relay for the end-to-end test: the real listener and pump, with the ports and
// allowed origins from the command line and the IPC folder from the environment.
//   discord_relay_test_host PORT[,PORT...] [ORIGIN...]
// Logs go to stdout (VORPANE_LOG, default debug); "ready PORT KEY" is printed once listening, with
// the key its clients must present.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/log.hpp"
#include "discord/relay.hpp"
#include "util/runtime.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: discord_relay_test_host PORT[,PORT...] [ORIGIN...]\n";
    return 2;
  }
  auto setup = vlog::Setup::from_environment();
  if (!setup.filter) setup.filter = "debug";
  setup.no_color = "1";
  auto guard = vlog::init(setup);

  discord::RelayOptions options;
  options.ports.clear();
  std::stringstream list(argv[1]);
  for (std::string p; std::getline(list, p, ',');) options.ports.push_back(static_cast<std::uint16_t>(std::stoi(p)));
  if (argc > 2) options.allowed_origins.assign(argv + 2, argv + argc);
  util::Runtime runtime(2, 1);
  auto endpoint = discord::start_discord_relay(runtime.executor(), std::move(options));
  if (endpoint.port != 0) {
    std::printf("ready %u %s\n", static_cast<unsigned>(endpoint.port), endpoint.key.c_str());
    std::fflush(stdout);
  }
  // Runs until the test kills it; stdin closing also ends it.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  runtime.stop();
  return 0;
}
