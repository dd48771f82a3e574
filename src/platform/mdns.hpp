// Multicast DNS service announcement. A daemon is one connection to the machine's mDNS responder;
// a service published through it stays announced for as long as the daemon object lives.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace platform {

struct MdnsService {
  std::string instance_name;        // shown to browsers, any UTF-8 text
  std::string service_type;         // e.g. "_vorpane._tcp"
  std::string host_label;           // the host is host_label + ".local"
  std::vector<std::uint32_t> ipv4;  // addresses of that host, host byte order
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;  // withdraws what was published and disconnects

  // Registers the service. `on_lost` may be called later, on the daemon's own thread, when the
  // responder gives the publication up (a name collision, the responder going away).
  virtual util::Result<void> publish(const MdnsService& service, std::function<void(std::string)> on_lost) = 0;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Connects to the responder; the error text is the responder's own.
  virtual util::Result<std::unique_ptr<MdnsDaemon>> start() = 0;
};

}  // namespace platform
