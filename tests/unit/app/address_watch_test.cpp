/*
 * Feeds app::AddressChanges a series of interface readings and checks which ones it reports as a
 * change. Each step is judged against the state left by the one before, so the order of the rows
 * is part of the test.
 */
#include "app/address_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::InterfaceAddress;
using Reading = util::Result<std::vector<InterfaceAddress>>;

// Puts the first part in the highest byte: ip(10, 0, 0, 7) is 0x0A000007.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Each network word from the desktop reads the interfaces again; only what phones would see counts.
TEST(AddressChanges, OnlyChangesPhonesWouldSeeArePassedOn) {
  const InterfaceAddress lo{"lo", true, ip(127, 0, 0, 1)};
  const InterfaceAddress eth{"eth0", true, ip(192, 168, 1, 20)};
  const InterfaceAddress wlan{"wlan0", true, ip(10, 0, 0, 7)};
  const InterfaceAddress link_local{"eth1", true, ip(169, 254, 3, 4)};
  // The false marks an entry without an IPv4 address.
  const InterfaceAddress v6{"eth0", false, 0};
  struct Step {
    const char* what;
    Reading reading;
    // What counts is the set of usable addresses, without loopback and link-local ones and in any
    // order. A failed reading is an empty set, so it is a change while addresses were known, but a
    // second failure and then loopback alone are not.
    bool changed;
  } steps[] = {
      {"a route changed, nothing else", std::vector{lo}, false},
      {"a link came up without an IPv4 address", std::vector{lo, v6}, false},
      {"a link-local address is no address for phones", std::vector{lo, link_local}, false},
      {"an Ethernet address came", std::vector{lo, eth}, true},
      {"the same again", std::vector{eth, lo}, false},
      {"Wi-Fi joined", std::vector{lo, eth, wlan}, true},
      {"listed in another order", std::vector{wlan, lo, eth}, false},
      {"Wi-Fi got another address", std::vector{lo, eth, InterfaceAddress{"wlan0", true, ip(10, 0, 0, 8)}}, true},
      {"the reading failed: no address", std::string("getifaddrs: out of memory"), true},
      {"failed again", std::string("getifaddrs: out of memory"), false},
      {"back to loopback only", std::vector{lo}, false},
      {"the address returned", std::vector{lo, eth}, true},
      {"every address went", std::vector<InterfaceAddress>{}, true},
  };
  std::size_t at = 0;
  // The first reading, made when the watch starts, is loopback only.
  Reading current = std::vector{lo};
  // The reader returns whatever current holds at the time of the call, so each step swaps the
  // reading before asking.
  app::AddressChanges changes([&]() -> Reading { return current; });
  for (const auto& s : steps) {
    current = s.reading;
    EXPECT_EQ(changes.changed(), s.changed) << "step " << at << ": " << s.what;
    ++at;
  }
}

}  // namespace
