// What a peer may do before it has authenticated: which Origins may upgrade, how many pending
// connections an address and everyone together may hold, and how often a peer's failures are logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>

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

// A table of pending connections on a clock of the test's, each connection told when it is evicted.
struct AdmissionFixture : ::testing::Test {
  Admission::Clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<Admission> admission;
  std::vector<std::string> evicted;  // by name, in order
  std::map<std::string, Admission::Ticket> held;

  void make(std::size_t total, std::size_t per_address) {
    admission = std::make_shared<Admission>(total, per_address, std::chrono::seconds(2), [this] { return now; });
  }
  // Connection `name` from `address`; false when it is refused.
  bool open(const std::string& name, const std::string& address) {
    auto t = admission->admit(address, [this, name] {
      evicted.push_back(name);
      // Called outside the table's lock: the connection may look at the table as it goes.
      EXPECT_GT(admission->pending(), 0u);
      held.erase(name);
    });
    if (!t) return false;
    held.emplace(name, std::move(*t));
    return true;
  }
};

TEST_F(AdmissionFixture, CapsPerAddressAndInTotalAndFreesPlacesAsTicketsGo) {
  make(5, 2);
  ASSERT_TRUE(open("a1", "a") && open("a2", "a"));
  EXPECT_FALSE(open("a3", "a")) << "third from one address";
  ASSERT_TRUE(open("b1", "b") && open("c1", "c") && open("d1", "d"));
  // Full, and the newcomer's address would end up holding as many as the one it takes from.
  EXPECT_FALSE(open("b2", "b")) << "taking one of a's would only swap a and b";
  EXPECT_EQ(admission->pending(), 5u);
  held.erase("c1");  // finishes its handshake or goes
  EXPECT_TRUE(open("b2", "b"));
  EXPECT_EQ(admission->pending(), 5u);
  held.clear();
  EXPECT_EQ(admission->pending(), 0u);
  EXPECT_TRUE(evicted.empty());
}

TEST_F(AdmissionFixture, AFullTableMakesRoomForANewcomer) {
  using std::chrono::milliseconds;
  struct Case {
    std::string what;
    // Connections in the order they came: name, address, upgraded, time after the previous one.
    std::vector<std::tuple<std::string, std::string, bool, milliseconds>> before;
    std::string newcomer_address;
    std::string want_evicted;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"the oldest of the address holding the most",
       {{"x1", "x", true, {}}, {"y1", "y", true, {}}, {"x2", "x", true, {}}, {"x3", "x", true, {}}},
       "new",
       "x1"},
      {"of two that hold the most, the one whose connection is oldest",
       {{"y1", "y", true, {}}, {"x1", "x", true, {}}, {"x2", "x", true, {}}, {"y2", "y", true, {}}},
       "new",
       "y1"},
      {"one that has not finished its upgrade within 2 s, before any other",
       {{"x1", "x", true, {}}, {"s1", "s", false, {}}, {"x2", "x", true, {}}, {"x3", "x", true, milliseconds(2000)}},
       "new",
       "s1"},
      {"silent for less than 2 s it stays",
       {{"s1", "s", false, {}}, {"x1", "x", true, {}}, {"x2", "x", true, {}}, {"x3", "x", true, milliseconds(1998)}},
       "new",
       "x1"},
      {"an upgraded connection is never taken for silence",
       {{"u1", "u", true, {}}, {"x1", "x", true, {}}, {"y1", "y", true, {}}, {"z1", "z", true, milliseconds(5000)}},
       "new",
       ""},
      {"a newcomer from the address with the most is refused",
       {{"x1", "x", true, {}}, {"x2", "x", true, {}}, {"y1", "y", true, {}}, {"z1", "z", true, {}}},
       "x",
       ""},
  };
  for (const auto& c : cases) {
    make(4, 3);
    held.clear();
    evicted.clear();
    for (const auto& [name, address, upgraded, after] : c.before) {
      now += after;
      ASSERT_TRUE(open(name, address)) << c.what;
      if (upgraded) held.at(name).upgraded();
    }
    now += milliseconds(1);
    const bool admitted = open("newcomer", c.newcomer_address);
    EXPECT_EQ(admitted, !c.want_evicted.empty()) << c.what;
    EXPECT_EQ(evicted, c.want_evicted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_evicted})
        << c.what;
    EXPECT_EQ(admission->pending(), 4u) << c.what << ": the caps stay";
  }
}

TEST_F(AdmissionFixture, AnEvictedTicketFreesNoOtherPlace) {
  make(2, 2);
  ASSERT_TRUE(open("x1", "x") && open("x2", "x"));
  // The evicted connection ends on its own thread, later: it still holds its ticket until then.
  auto late = std::move(held.at("x1"));
  held.erase("x1");
  ASSERT_TRUE(open("y1", "y"));
  ASSERT_EQ(evicted, std::vector<std::string>{"x1"});
  { auto gone = std::move(late); }
  EXPECT_EQ(admission->pending(), 2u);
  EXPECT_FALSE(open("y2", "y")) << "x holds one, y one: the table is still full";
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
  // The count's line began an interval: a failure at once after it is counted.
  log.warn("pin proof failed", "10.0.0.1:4005", {});
  now += std::chrono::seconds(60);
  log.flush();
  now += std::chrono::seconds(60);
  log.flush();  // nothing since: forgotten
  log.warn("pin proof failed", "10.0.0.1:4006", {});
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed peer=10.0.0.1:4000\n",
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed peer=10.0.0.2:4000\n",
                         " WARN vorpane_desktop_lib::ws_server: connection refused\n",
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed peer=10.0.0.1:4003 repeated=1000\n",
                         " WARN vorpane_desktop_lib::ws_server: peer failures repeated peer=10.0.0.1 failure=pin proof "
                         "failed repeated=1\n",
                         " WARN vorpane_desktop_lib::ws_server: peer failures repeated peer=10.0.0.1 failure=pin proof "
                         "failed repeated=1\n",
                         " WARN vorpane_desktop_lib::ws_server: pin proof failed\n",
                     }));
}

}  // namespace
