/*
 * Tests how network interfaces are ranked and named for phones, and how DiscoveryState announces
 * the service. The first tests are plain input and output: scores, host labels, and the server
 * info JSON built from ranked addresses. The DiscoveryState tests use a Rig with a fake responder
 * and an interface list the test can change. They start, rename or lose the announcement, then
 * check the published record, the last error and the number of daemons alive, which must be one
 * while running and none after a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/desktop_commands.hpp"
#include "link/discovery.hpp"

namespace {

using phone_link::DiscoveryState;
using platform::InterfaceAddress;

// The first part fills the highest byte, so comparing two addresses as numbers follows their
// dotted order.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

TEST(InterfaceScore, RanksNamesAsWindowsAndLinuxShowThem) {
  // Numbered adapters score 1000 minus their first number: eth1 gives 999, enp3s0 gives 997,
  // eth2000 gives -1000. Without a number, or with one too long to read, the score is 901. Rules
  // also have an order: "eth0-wifi" ranks by its number and not as Wi-Fi, "ethernet wifi" as Wi-Fi
  // and not as Ethernet, and "bridge-vethernet" as virtual and not as a bridge.
  struct Case {
    const char* name;
    std::int32_t score;
  } cases[] = {
      {"Wi-Fi", 950},
      {"Ethernet 2", 900},
      {"Local Area Connection* 10", 900},
      {"vEthernet (WSL)", -1000},
      {"Hyper-V Virtual Ethernet Adapter", -1000},
      {"Bluetooth Network Connection", 0},
      {"eth0", 1000},
      {"eth1", 999},
      {"enp3s0", 997},
      {"eno1", 999},
      {"en", 901},
      {"WLAN", 901},
      {"eth2000", -1000},
      {"eth123456789012", 901},
      {"bridge0", 800},
      {"br-lan", -1000},
      {"tun", -1000},
      {"tunnel", 0},
      {"docker0", -1000},
      {"eth0-wifi", 1000},
      {"ethernet wifi", 950},
      {"bridge-vethernet", -1000},
      {"wlp2s0", 998},
      {"wlan0", 1000},
      {"lo", 0},
      {"utun3", -1000},
      {"wg0", -1000},
      {"tailscale0", -1000},
      // Linux virtual adapters rank with the virtual ones.
      {"virbr0", -1000},
      {"veth1a2b3c", -1000},
      {"lxcbr0", -1000},
      {"podman0", -1000},
      {"cni0", -1000},
      {"flannel.1", -1000},
      {"vethernet", -1000},
      // Numbered-prefix rules need a digit right after the prefix.
      {"tapestry", 0},
      {"enx00e04c", 0},
      {"wgx", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_link::interface_score(c.name), c.score) << c.name;
}

TEST(HostLabel, ReplacesEachCharacterOutsideLettersDigitsHyphenDot) {
  // The space before "#" and the "#" itself each become a hyphen, which gives the two in a row;
  // runs are not merged.
  EXPECT_EQ(phone_link::mdns_host_label("Studio PC #2"), "Studio-PC--2");
  EXPECT_EQ(phone_link::mdns_host_label(""), "");
  EXPECT_EQ(phone_link::mdns_host_label("a.b-c"), "a.b-c");
  EXPECT_EQ(phone_link::mdns_host_label("스튜디오"), "----");  // one "-" per character, not per byte
  EXPECT_EQ(phone_link::mdns_host_label("café"), "caf-");
}

TEST(HostLabel, InvalidLabelsFallBackToTheServerIdentity) {
  // The fallback is "vorpane-" and the first eight characters of this id in lower case, so
  // 3F2504E0 gives "vorpane-3f2504e0".
  const std::string id = "3F2504E0-4f89-11d3-9a0c-0305e82c3301";
  // Validity is judged after the replacement: "My PC!" becomes "My-PC-", which ends in a hyphen. A
  // leading hyphen, an empty part as in "a..b" or "dot.", and an empty name fall back too.
  struct Case {
    const char* name;
    const char* host;
  } cases[] = {
      {"Studio PC #2", "Studio-PC--2"}, {"desk.lan", "desk.lan"},       {"", "vorpane-3f2504e0"},
      {"스튜디오", "vorpane-3f2504e0"}, {"My PC!", "vorpane-3f2504e0"}, {"-lead", "vorpane-3f2504e0"},
      {"a..b", "vorpane-3f2504e0"},     {"dot.", "vorpane-3f2504e0"},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_link::announced_host_label(c.name, id), c.host) << c.name;
  // A DNS label holds at most 63 bytes, so 64 letters fall back and 63 pass.
  EXPECT_EQ(phone_link::announced_host_label(std::string(64, 'a'), id), "vorpane-3f2504e0");
  EXPECT_EQ(phone_link::announced_host_label(std::string(63, 'a'), id), std::string(63, 'a'));
}

TEST(DefaultDesktopName, DropsTheLocalSuffix) {
  // The suffix is matched by exact case and needs its dot; a name that is nothing but the suffix
  // becomes empty.
  EXPECT_EQ(phone_link::strip_local_suffix("studio.local"), "studio");
  EXPECT_EQ(phone_link::strip_local_suffix(".local"), "");
  EXPECT_EQ(phone_link::strip_local_suffix("studio.LOCAL"), "studio.LOCAL");
  EXPECT_EQ(phone_link::strip_local_suffix("local"), "local");
  // The real name depends on the machine running the test, so only the missing suffix can be
  // checked.
  EXPECT_FALSE(phone_link::default_desktop_name().ends_with(".local"));
}

std::vector<std::string> addresses_of(const commands::Json& info) {
  std::vector<std::string> out;
  for (const auto& a : info["addresses"]) out.push_back(a.get<std::string>());
  return out;
}

TEST(ServerInfo, OrdersByScoreThenAddressAndDropsNeighbourDuplicates) {
  std::vector<InterfaceAddress> list = {
      {"lo", true, ip(127, 0, 0, 1)},       {"docker0", true, ip(172, 20, 0, 1)},  {"Ethernet", true, ip(10, 0, 0, 10)},
      {"Wi-Fi", true, ip(192, 168, 1, 20)}, {"Ethernet 3", true, ip(10, 0, 0, 9)}, {"eth9", false, 0},
      {"eth9", true, ip(169, 254, 3, 3)},   {"Ethernet 2", true, ip(10, 0, 0, 9)},
  };
  auto info = commands::server_info_json(phone_link::rank_server_addresses(list), std::nullopt, "dns-sd: x");
  EXPECT_EQ(addresses_of(info), (std::vector<std::string>{"192.168.1.20", "10.0.0.9", "10.0.0.10", "172.20.0.1"}));
  EXPECT_TRUE(info["hasPhysicalLan"].get<bool>());
  // Comparing the whole dump also fixes the order of the keys and shows that an absent error is
  // written as null.
  EXPECT_EQ(info.dump(), R"({"port":8765,"addresses":["192.168.1.20","10.0.0.9","10.0.0.10","172.20.0.1"],)"
                         R"("hasPhysicalLan":true,"bindError":null,"discoveryError":"dns-sd: x"})");
}

TEST(ServerInfo, SameAddressOnDifferentScoresIsListedTwice) {
  std::vector<InterfaceAddress> list = {
      {"eth0", true, ip(10, 0, 0, 5)}, {"eth1", true, ip(10, 0, 0, 6)}, {"eth2", true, ip(10, 0, 0, 5)}};
  auto info = commands::server_info_json(phone_link::rank_server_addresses(list), std::nullopt, std::nullopt);
  EXPECT_EQ(addresses_of(info), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.5"}));
}

TEST(ServerInfo, VirtualOnlyOrNothingHasNoPhysicalLan) {
  auto virt = commands::server_info_json(phone_link::rank_server_addresses({{"docker0", true, ip(172, 17, 0, 1)}}),
                                         "io: address in use", std::nullopt);
  // A virtual address is still listed when there is nothing better; only the physical flag tells
  // the difference.
  EXPECT_EQ(addresses_of(virt), std::vector<std::string>{"172.17.0.1"});
  EXPECT_FALSE(virt["hasPhysicalLan"].get<bool>());
  EXPECT_EQ(virt["bindError"], "io: address in use");
  auto none = commands::server_info_json(phone_link::rank_server_addresses({{"lo", true, ip(127, 0, 0, 1)}}),
                                         std::nullopt, std::nullopt);
  EXPECT_TRUE(none["addresses"].empty());
  EXPECT_FALSE(none["hasPhysicalLan"].get<bool>());
  // An unknown adapter name (score 0) counts as physical.
  auto unknown = commands::server_info_json(phone_link::rank_server_addresses({{"usb0", true, ip(10, 1, 1, 1)}}),
                                            std::nullopt, std::nullopt);
  EXPECT_TRUE(unknown["hasPhysicalLan"].get<bool>());
}

// A responder that records what was published and lets the test report a loss.
struct FakeResponder : platform::MdnsResponder {
  // Counts itself in and out of alive, so a test can tell whether the state let go of its daemon.
  // It refers to its responder and must not outlive it.
  struct Daemon : platform::MdnsDaemon {
    FakeResponder& owner;
    explicit Daemon(FakeResponder& o) : owner(o) { ++owner.alive; }
    ~Daemon() override { --owner.alive; }
    util::Result<void> publish(const platform::MdnsService& s, std::function<void(std::string)> lost) override {
      owner.published.push_back(s);
      // Kept in the responder so that a test can report a loss long after publish has returned.
      owner.lost = std::move(lost);
      // Reports the loss from inside publish, which then still returns success. The caller must
      // cope with the callback during its own start and must not take the result alone as proof of
      // a running announcement.
      if (owner.collide_at_once) owner.lost("Local name collision");
      if (owner.refuse) return std::string("Invalid host name");
      return {};
    }
  };
  util::Result<std::unique_ptr<platform::MdnsDaemon>> start() override {
    // Counted before the failure check, so starts is the number of attempts.
    ++starts;
    if (no_daemon) return std::string("Daemon not running");
    return std::unique_ptr<platform::MdnsDaemon>(std::make_unique<Daemon>(*this));
  }
  int starts = 0;
  int alive = 0;
  bool no_daemon = false, refuse = false, collide_at_once = false;
  std::vector<platform::MdnsService> published;
  std::function<void(std::string)> lost;
};

struct Rig {
  std::shared_ptr<FakeResponder> responder = std::make_shared<FakeResponder>();
  // Has loopback, a virtual adapter and eth0 twice, so that one list exercises both the filtering
  // and the removal of duplicates.
  std::vector<InterfaceAddress> interfaces = {{"lo", true, ip(127, 0, 0, 1)},
                                              {"eth0", true, ip(192, 168, 1, 7)},
                                              {"docker0", true, ip(172, 17, 0, 1)},
                                              {"eth0", true, ip(192, 168, 1, 7)},
                                              {"wlan0", true, ip(10, 0, 0, 3)}};
  // Declared last because it takes the responder, and its reader returns the interfaces member as
  // it is at each call. The reader captures this, so a Rig must stay where it was built.
  DiscoveryState state{"0123abcd-0000-4000-8000-000000000000", "Studio PC #2", 8765, responder,
                       [this] { return util::Result<std::vector<InterfaceAddress>>(interfaces); }};
};
struct DiscoveryFixture : ::testing::Test, Rig {};

TEST_F(DiscoveryFixture, StartPublishesTheServiceOnce) {
  ASSERT_TRUE(state.start_discovery());
  ASSERT_TRUE(state.start_discovery());  // already running: the responder is not touched again
  EXPECT_TRUE(state.is_discovery_running());
  EXPECT_EQ(responder->starts, 1);
  ASSERT_EQ(responder->published.size(), 1u);
  const auto& s = responder->published[0];
  EXPECT_EQ(s.instance_name, "Studio PC #2");
  EXPECT_EQ(s.service_type, "_vorpane._tcp");
  EXPECT_EQ(s.host_label, "Studio-PC--2");
  EXPECT_EQ(s.port, 8765);
  EXPECT_EQ(s.ipv4, (std::vector<std::uint32_t>{ip(192, 168, 1, 7), ip(10, 0, 0, 3)}));  // list order, no duplicate
  EXPECT_EQ(s.txt, (std::vector<std::pair<std::string, std::string>>{{"serverId", state.server_id()}}));
  EXPECT_EQ(state.last_discovery_error(), std::nullopt);
}

TEST_F(DiscoveryFixture, FailuresAreRecordedAndLeaveNoDaemon) {
  struct Case {
    std::function<void(Rig&)> arrange;
    std::string error;
  } cases[] = {
      {[](Rig& f) { f.responder->no_daemon = true; }, "Daemon not running"},
      {[](Rig& f) {
         // Loopback, a tunnel and a link-local address: each is unusable for its own reason, so
         // nothing is left to publish.
         f.interfaces = {
             {"lo", true, ip(127, 0, 0, 1)}, {"tun0", true, ip(10, 8, 0, 2)}, {"eth0", true, ip(169, 254, 1, 1)}};
       },
       "no usable IPv4 address"},
      {[](Rig& f) { f.responder->refuse = true; }, "Invalid host name"},
      {[](Rig& f) { f.responder->collide_at_once = true; }, "Local name collision"},
  };
  for (auto& c : cases) {
    // Each case needs a state that has never started, so it gets its own Rig in place of the
    // fixture's members.
    Rig f;
    c.arrange(f);
    auto r = f.state.start_discovery();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(f.state.is_discovery_running());
    // The caller gets the bare error, while the recorded one carries the "dns-sd: " prefix.
    EXPECT_EQ(f.state.last_discovery_error(), "dns-sd: " + c.error);
    EXPECT_EQ(f.responder->alive, 0) << c.error;
  }
}

TEST_F(DiscoveryFixture, ALaterCollisionEndsTheAnnouncementAndAStartRegistersAgain) {
  ASSERT_TRUE(state.start_discovery());
  // Calls the callback saved by publish, as a responder would some time after a successful start.
  responder->lost("Local name collision");
  EXPECT_FALSE(state.is_discovery_running());
  EXPECT_EQ(state.last_discovery_error(), "dns-sd: Local name collision");
  ASSERT_TRUE(state.start_discovery());
  EXPECT_TRUE(state.is_discovery_running());
  EXPECT_EQ(state.last_discovery_error(), std::nullopt);
  // Two starts but one daemon alive: the one that lost its name is gone. The new start has also
  // cleared the old error.
  EXPECT_EQ(responder->alive, 1);
  EXPECT_EQ(responder->starts, 2);
}

TEST_F(DiscoveryFixture, RenamingRegistersAgainOnlyWhenRunning) {
  // While stopped, a rename only stores the name: the responder is not touched, and the next start
  // uses it.
  ASSERT_TRUE(state.restart_discovery("Desk"));
  EXPECT_FALSE(state.is_discovery_running());
  EXPECT_EQ(responder->starts, 0);
  ASSERT_TRUE(state.start_discovery());
  EXPECT_EQ(responder->published.back().instance_name, "Desk");
  ASSERT_TRUE(state.restart_discovery("스튜디오"));
  EXPECT_TRUE(state.is_discovery_running());
  EXPECT_EQ(responder->alive, 1);
  EXPECT_EQ(responder->published.back().instance_name, "스튜디오");
  // The instance name may hold any characters, but the host label cannot, so it falls back to one
  // made from the server id.
  EXPECT_EQ(responder->published.back().host_label, "vorpane-0123abcd");
  EXPECT_EQ(state.desktop_name(), "스튜디오");
}

TEST_F(DiscoveryFixture, AFailedRenameStopsTheAnnouncement) {
  ASSERT_TRUE(state.start_discovery());
  // The restart reads the interfaces again, finds none and fails. The old announcement must not
  // live on under the old name.
  interfaces.clear();
  auto r = state.restart_discovery("Desk");
  ASSERT_FALSE(r);
  EXPECT_FALSE(state.is_discovery_running());
  EXPECT_EQ(state.last_discovery_error(), "dns-sd: no usable IPv4 address");
  EXPECT_EQ(responder->alive, 0);
}

TEST_F(DiscoveryFixture, ConcurrentStartsMakeOneRegistration) {
  std::vector<std::thread> threads;
  // Each thread must see success, including those that find the announcement already made. The
  // fake's counters are plain ints without a lock, so the test relies on the state letting one
  // thread at a time reach the responder.
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { EXPECT_TRUE(state.start_discovery()); });
  // All threads must be done before the counters are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(responder->starts, 1);
  EXPECT_EQ(responder->alive, 1);
}

}  // namespace
