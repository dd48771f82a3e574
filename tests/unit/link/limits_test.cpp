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
#include "link/ws_connection.hpp"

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

// One host on the network holds a whole /64: IPv6 peers count by it, IPv4-mapped ones as IPv4.
TEST(PeerAddress, IPv4AsItIsIPv4MappedAsIPv4AndIPv6ByItsSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.23:51734", "192.168.1.23"},
      {"[::ffff:127.0.0.9]:80", "127.0.0.9"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:80", "2001:db8:1:3::/64"},
      {"[fe80::1]:80", "fe80::/64"},
      {"[::1]:80", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& [peer, want] : cases) EXPECT_EQ(peer_address(peer), want) << peer;
}

// A table of pending connections on a clock of the test's, each connection told when it is evicted.
// Graces: 5 s for the upgrade, 2 s from the upgrade to the first message.
struct AdmissionFixture : ::testing::Test {
  Admission::Clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<Admission> admission;
  std::vector<std::string> evicted;  // by name, in order
  std::map<std::string, Admission::Ticket> held;

  void make(std::size_t total, std::size_t per_address) {
    held.clear();
    evicted.clear();
    admission = std::make_shared<Admission>(total, per_address, std::chrono::seconds(5), std::chrono::seconds(2),
                                            [this] { return now; });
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
  EXPECT_FALSE(open("a3", "a")) << "third from one address, while its two are not silent";
  ASSERT_TRUE(open("b1", "b") && open("c1", "c") && open("d1", "d"));
  EXPECT_EQ(admission->pending(), 5u);
  held.erase("c1");  // finishes its handshake or goes
  EXPECT_TRUE(open("e1", "e"));
  EXPECT_EQ(admission->pending(), 5u);
  held.clear();
  EXPECT_EQ(admission->pending(), 0u);
  EXPECT_TRUE(evicted.empty());
}

TEST_F(AdmissionFixture, AFullTableMakesRoomForANewcomer) {
  using std::chrono::milliseconds;
  enum class Did { nothing, upgraded, spoke };  // what the connection did when it was opened
  struct Conn {
    std::string name, address;
    Did did;
    milliseconds after;  // since the previous one
  };
  struct Case {
    std::string what;
    std::vector<Conn> before;  // in the order they came
    std::string newcomer_address;
    std::string want_evicted;  // empty: refused
  };
  const auto none = milliseconds(0);
  const std::vector<Case> cases = {
      {"every address holds one, upgraded and silent past 2 s: the oldest goes",
       {{"a1", "a", Did::upgraded, none},
        {"b1", "b", Did::upgraded, none},
        {"c1", "c", Did::upgraded, none},
        {"d1", "d", Did::upgraded, milliseconds(2000)}},
       "new",
       "a1"},
      {"every address holds one, none silent for 2 s yet: the oldest goes all the same",
       {{"a1", "a", Did::upgraded, none},
        {"b1", "b", Did::upgraded, none},
        {"c1", "c", Did::upgraded, none},
        {"d1", "d", Did::upgraded, milliseconds(1998)}},
       "new",
       "a1"},
      {"an address that reopens at once takes no place from those that opened fewer",
       {{"a1", "a", Did::upgraded, none},
        {"b1", "b", Did::upgraded, none},
        {"c1", "c", Did::upgraded, none},
        {"d1", "d", Did::upgraded, none}},
       "d",
       ""},
      {"a slow phone not upgraded after 3 s stays; the silent upgraded one goes",
       {{"slow", "s", Did::nothing, none},
        {"b1", "b", Did::upgraded, none},
        {"c1", "c", Did::upgraded, none},
        {"d1", "d", Did::upgraded, milliseconds(3000)}},
       "new",
       "b1"},
      {"no upgrade within 5 s: it goes, and not one that has spoken",
       {{"x1", "x", Did::spoke, none},
        {"s1", "s", Did::nothing, milliseconds(1000)},
        {"x2", "x", Did::spoke, none},
        {"x3", "x", Did::spoke, milliseconds(5000)}},
       "new",
       "s1"},
      {"one that has spoken is never taken",
       {{"a1", "a", Did::spoke, none},
        {"b1", "b", Did::spoke, none},
        {"c1", "c", Did::spoke, none},
        {"d1", "d", Did::spoke, milliseconds(60000)}},
       "new",
       ""},
      {"none silent: the oldest of the address that opened the most lately",
       {{"y1", "y", Did::upgraded, none},
        {"x1", "x", Did::upgraded, none},
        {"x2", "x", Did::upgraded, none},
        {"x3", "x", Did::upgraded, none}},
       "new",
       "x1"},
      {"the newcomer's address is the busiest: refused",
       {{"x1", "x", Did::upgraded, none},
        {"x2", "x", Did::upgraded, none},
        {"y1", "y", Did::upgraded, none},
        {"z1", "z", Did::upgraded, none}},
       "x",
       ""},
      {"at its address's cap, a newcomer takes its own address's silent one, not another's",
       {{"y1", "y", Did::upgraded, none},
        {"x1", "x", Did::upgraded, none},
        {"x2", "x", Did::upgraded, none},
        {"x3", "x", Did::spoke, milliseconds(2000)}},
       "x",
       "x1"},
  };
  for (const auto& c : cases) {
    make(4, 3);
    for (const auto& [name, address, did, after] : c.before) {
      now += after;
      ASSERT_TRUE(open(name, address)) << c.what;
      if (did != Did::nothing) held.at(name).upgraded();
      if (did == Did::spoke) held.at(name).heard();
    }
    now += milliseconds(1);
    const bool admitted = open("newcomer", c.newcomer_address);
    EXPECT_EQ(admitted, !c.want_evicted.empty()) << c.what;
    EXPECT_EQ(evicted, c.want_evicted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_evicted})
        << c.what;
    EXPECT_EQ(admission->pending(), 4u) << c.what << ": the caps stay";
  }
}

// Attackers holding every place with silent upgraded connections, each reopened (and, when refused,
// tried again) the moment it is closed; the opening deadline closes each after 10 s. A phone that
// connects gets a place and keeps it while it upgrades, even one that takes 3 s, and one that shares
// its address with an attacker gets in there too once that attacker's connections have been silent
// for 2 s (as they are for 8 s of their 10). Once it has spoken it is never evicted.
TEST_F(AdmissionFixture, APhoneKeepsItsPlaceWhileAttackersReopenAtOnce) {
  using std::chrono::milliseconds;
  struct Case {
    std::string what;
    int addresses;  // of the attackers
    int each;       // connections each attacker holds
    std::string phone;
    milliseconds upgrade;  // the phone's, after it connected
  };
  const std::vector<Case> cases = {
      {"64 addresses", 64, 1, "phone", milliseconds(10)},
      {"254 addresses", 254, 1, "phone", milliseconds(10)},
      {"a slow phone among 254 addresses", 254, 1, "phone", milliseconds(3000)},
      {"a phone behind an address holding its 8", 8, 8, "a0", milliseconds(10)},
  };
  for (const auto& c : cases) {
    make(64, 8);
    std::map<std::string, milliseconds> age;  // the attackers' open connections
    std::vector<std::string> closed;          // an address for each connection it wants back
    int serial = 0;
    for (int a = 0; a < c.addresses; ++a)
      for (int k = 0; k < c.each; ++k) closed.push_back("a" + std::to_string(a));
    auto reopen = [&] {
      for (int attempt = 0; attempt < 4 && !closed.empty(); ++attempt) {
        std::vector<std::string> refused;
        for (const auto& address : closed) {
          auto name = address + "#" + std::to_string(serial++);
          if (!open(name, address)) {
            refused.push_back(address);
            continue;
          }
          held.at(name).upgraded();
          age[name] = milliseconds(0);
        }
        closed = std::move(refused);
        for (const auto& name : std::exchange(evicted, {})) {
          if (name == "phone") return;
          age.erase(name);
          closed.push_back(name.substr(0, name.find('#')));
        }
      }
    };
    auto step = [&](milliseconds dt) {
      now += dt;
      for (auto it = age.begin(); it != age.end();) {
        if ((it->second += dt) < milliseconds(10000)) {
          ++it;
          continue;
        }
        held.erase(it->first);
        closed.push_back(it->first.substr(0, it->first.find('#')));
        it = age.erase(it);
      }
      reopen();
    };
    reopen();
    for (int i = 0; i < 45; ++i) step(milliseconds(500));
    ASSERT_EQ(admission->pending(), 64u) << c.what;
    ASSERT_TRUE(open("phone", c.phone)) << c.what;
    reopen();
    for (milliseconds t{0}; t < c.upgrade; t += milliseconds(50)) {
      ASSERT_TRUE(held.contains("phone")) << c.what << ": evicted " << t.count() << " ms after it connected";
      step(milliseconds(50));
    }
    ASSERT_TRUE(held.contains("phone")) << c.what;
    held.at("phone").upgraded();
    step(milliseconds(10));
    ASSERT_TRUE(held.contains("phone")) << c.what;
    held.at("phone").heard();
    for (int i = 0; i < 25; ++i) step(milliseconds(500));
    EXPECT_TRUE(held.contains("phone")) << c.what << ": once it has spoken it stays";
    EXPECT_EQ(admission->pending(), 64u) << c.what;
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
  ASSERT_TRUE(open("y2", "y"));
  EXPECT_EQ(evicted, (std::vector<std::string>{"x1", "x2"})) << "the table was still full: a place was taken";
}

TEST_F(AdmissionFixture, AFloodOfAddressesIsRememberedWithinTheCap) {
  make(2, 2);
  for (int i = 0; i < 40; ++i) open("busy" + std::to_string(i), "busy");  // holds its 2 and retries
  ASSERT_TRUE(open("quiet", "quiet")) << "the busy address yields";
  for (int i = 0; i < 20000; ++i) {
    auto address =
        "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    open("n" + std::to_string(i), address);
    now += std::chrono::microseconds(100);
  }
  EXPECT_LE(admission->remembered(), Admission::kMaxPeers);
  EXPECT_EQ(admission->pending(), 2u);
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
