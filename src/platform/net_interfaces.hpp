// The machine's network interfaces: one entry per unicast address of every interface, in the
// order the system reports them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

struct InterfaceAddress {
  std::string name;  // the interface name as the system shows it (eth0, wlp2s0, ...)
  bool ipv4 = false;
  std::uint32_t v4 = 0;  // host byte order; meaningful when ipv4
};

using InterfaceLister = std::function<util::Result<std::vector<InterfaceAddress>>()>;

// The system's list (getifaddrs on Linux).
util::Result<std::vector<InterfaceAddress>> list_network_interfaces();

}  // namespace platform
