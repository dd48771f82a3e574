// What a peer may do before it has authenticated: which Origins may upgrade, how many pending
// connections an address and everyone together may hold, and how often a peer's failures are logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "link/admission.hpp"
#include "link/failure_log.hpp"
#include "link/origin.hpp"

namespace {

using namespace phone_link;

TEST(Origin, OnlyNoneOrTheServersOwnAddressAndPort) {
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},  // phones send none
      {"http://192.168.1.5:8765", true},
      {"HTTP://192.168.1.5:8765", true},
      {"https://192.168.1.5:8765", true},
      {"http://evil.example", false},
      {"http://evil.example:8765", false},  // a rebound name: not the address itself
      {"null", false},
      {"", false},
      {"http://192.168.1.5", false},  // port 80
      {"http://192.168.1.5:80", false},
      {"http://192.168.1.50:8765", false},
      {"http://192.168.1.5:8765/", false},
      {"http://user@192.168.1.5:8765", false},
      {"http://192.168.1.5:", false},
      {"http://192.168.1.5:8765x", false},
      {"ws://192.168.1.5:8765", false},
      {"chrome-extension://abcdef", false},
      {"file://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin, "192.168.1.5", 8765), c.allowed) << c.origin.value_or("(none)");
  }
  EXPECT_TRUE(origin_allowed("http://[::1]:8765", "::1", 8765));
  EXPECT_FALSE(origin_allowed("http://[::1]", "::1", 8765));
  EXPECT_FALSE(origin_allowed("http://[::1:8765", "::1", 8765));
}

TEST(Admission, CapsPerAddressAndInTotalAndFreesPlacesAsTicketsGo) {
  auto admission = std::make_shared<Admission>(5, 2);
  std::vector<Admission::Ticket> held;
  for (const char* a : {"a", "a"}) held.push_back(*admission->admit(a));
  EXPECT_FALSE(admission->admit("a")) << "third from one address";
  for (const char* a : {"b", "b", "c"}) held.push_back(*admission->admit(a));
  EXPECT_FALSE(admission->admit("d")) << "sixth in total";
  EXPECT_EQ(admission->pending(), 5u);
  held.erase(held.begin());  // one of "a" finishes its handshake or goes
  EXPECT_TRUE(admission->admit("a"));
  EXPECT_TRUE(admission->admit("d")) << "the temporary ticket above is gone again";
  held.clear();
  EXPECT_EQ(admission->pending(), 0u);
}

struct FailureLogFixture : ::testing::Test {
  std::FILE* console = std::tmpfile();
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("failure-log-" + std::to_string(::getpid()));
  std::unique_ptr<vlog::WriterGuard> guard;
  FailureLog::Clock::time_point now{std::chrono::hours(1)};
  FailureLog log{std::chrono::seconds(60), [this] { return now; }};

  void SetUp() override {
    vlog::Setup s;
    s.home = home.string();
    s.console = console;
    s.no_color = "1";
    guard = vlog::init(s);
  }
  void TearDown() override {
    vlog::Setup quiet;
    quiet.home = home.string();
    quiet.console = nullptr;
    guard = vlog::init(quiet);
    guard.reset();
    std::fclose(console);
    std::filesystem::remove_all(home);
  }
  // The console's lines without their time stamps.
  std::vector<std::string> lines() {
    std::fflush(console);
    std::rewind(console);
    std::vector<std::string> out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, console)) {
      std::string l(buf);
      out.push_back(l.substr(l.find(' ') + 1));
    }
    return out;
  }
};

TEST_F(FailureLogFixture, APeersRepeatedFailuresMakeOneLineAMinuteWithACount) {
  for (int i = 0; i < 1000; ++i) log.warn("pin proof failed", "10.0.0.1:4000", {vlog::field("peer", "10.0.0.1:4000")});
  log.warn("pin proof failed", "10.0.0.2:4000", {vlog::field("peer", "10.0.0.2:4000")});
  log.warn("connection refused", "10.0.0.1:4001", {});
  now += std::chrono::seconds(59);
  log.flush();  // nothing ended yet
  log.warn("pin proof failed", "10.0.0.1:4002", {});
  now += std::chrono::seconds(1);
  log.warn("pin proof failed", "10.0.0.1:4003", {vlog::field("peer", "10.0.0.1:4003")});
  log.warn("pin proof failed", "10.0.0.1:4004", {});
  now += std::chrono::seconds(60);
  log.flush();
  log.flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed peer=10.0.0.1:4000\n",
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed peer=10.0.0.2:4000\n",
                         " WARN vorpane_desktop_lib::ws_server: connection refused\n",
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed peer=10.0.0.1:4003 repeated=1000\n",
                         " WARN vorpane_desktop_lib::ws_server: peer failures repeated peer=10.0.0.1 failure=pin proof "
                         "failed repeated=1\n",
                     }));
}

}  // namespace
