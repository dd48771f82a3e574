#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/net_interfaces.hpp"

namespace platform {

util::Result<std::vector<InterfaceAddress>> list_network_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string("getifaddrs: ") + std::strerror(errno);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back({it->ifa_name, true, ntohl(sin->sin_addr.s_addr)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      out.push_back({it->ifa_name, false, 0});
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
