// Tells the pages when the desktop's usable addresses change ("network-changed"), so that a pairing
// view opened before the network came up reads the server information again and shows its QR code.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "link/discovery.hpp"
#include "platform/app_handle.hpp"
#include "platform/net_interfaces.hpp"
#include "platform/network_watch.hpp"

namespace app {

inline constexpr const char* kNetworkChangedEvent = "network-changed";

// The ranked addresses as last read; a desktop's network word often changes nothing that phones see
// (a route, a link without an address), and such changes are not passed on.
class AddressChanges {
 public:
  explicit AddressChanges(platform::InterfaceLister lister);
  // Reads the addresses again: true when they differ from the last reading. A failed reading counts
  // as no address.
  bool changed();

 private:
  std::vector<phone_link::ServerAddress> read() const;

  platform::InterfaceLister lister_;
  std::vector<phone_link::ServerAddress> last_;
};

// Watches the network for the life of the returned object; none without a network monitor.
std::unique_ptr<platform::NetworkWatch> watch_addresses(std::shared_ptr<platform::AppHandle> app,
                                                        platform::InterfaceLister lister);

}  // namespace app
