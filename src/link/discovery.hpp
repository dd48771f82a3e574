// The desktop's announcement on the local network (DNS-SD "_vorpane._tcp" with the TXT property
// serverId), the ranking of network interfaces by name, and the address list shown for pairing.
// The responder and the interface list are injected, so the core never sees Avahi.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns.hpp"
#include "platform/net_interfaces.hpp"
#include "util/result.hpp"

namespace phone_link {

inline constexpr std::string_view kServiceType = "_vorpane._tcp";
inline constexpr std::uint16_t kWsPort = 8765;

// Interface rank by name: physical LAN adapters high, unknown 0, virtual and tunnel adapters -1000.
std::int32_t interface_score(std::string_view name);

// The desktop name made into a host label: every character other than an ASCII letter, digit,
// "-" or "." becomes one "-".
std::string mdns_host_label(std::string_view desktop_name);

// The host label actually announced: mdns_host_label, or "vorpane-" and the first 8 hex digits of
// the server identity when that label is not a valid DNS host name.
std::string announced_host_label(std::string_view desktop_name, std::string_view server_id);

// The machine host name without a trailing ".local": the desktop name when none is stored.
std::string default_desktop_name();
std::string strip_local_suffix(std::string host);

struct ServerAddress {
  std::string interface_name;
  std::uint32_t ipv4 = 0;  // host byte order
};

// IPv4 entries outside 127/8 and 169.254/16, best interface first, then lower address first.
std::vector<ServerAddress> rank_server_addresses(const std::vector<platform::InterfaceAddress>& list);
util::Result<std::vector<ServerAddress>> list_server_addresses(const platform::InterfaceLister& lister);

// The addresses to announce: usable IPv4 (not loopback, not link-local, interface score >= 0), list order.
std::vector<std::uint32_t> announce_addresses(const std::vector<platform::InterfaceAddress>& list);

std::string ipv4_text(std::uint32_t host_order);

// Shared state of the announcement; every method may be called from any thread. Starting and
// renaming hold the registration lock throughout; the running flag is read without it so a status
// query never waits for the responder.
class DiscoveryState {
 public:
  DiscoveryState(std::string server_id, std::string desktop_name, std::uint16_t port,
                 std::shared_ptr<platform::MdnsResponder> responder, platform::InterfaceLister lister);
  ~DiscoveryState();

  // Announces the service unless it is announced already. The error is the bare failure text;
  // the last error keeps it behind "dns-sd: ".
  util::Result<void> start_discovery();
  // Records the new name; when announced, withdraws and announces again under it.
  util::Result<void> restart_discovery(std::string new_name);

  bool is_discovery_running() const;
  std::optional<std::string> last_discovery_error() const;
  std::string desktop_name() const;
  const std::string& server_id() const { return server_id_; }
  std::uint16_t port() const { return port_; }

 private:
  util::Result<void> register_locked();  // registration lock held
  // register_locked, keeping its failure as the last error ("dns-sd: ...") or clearing it.
  util::Result<void> register_and_record_locked();
  void on_lost(std::uint64_t generation, const std::string& why);
  void set_last_error(std::optional<std::string> e);

  const std::string server_id_;
  const std::uint16_t port_;
  std::shared_ptr<platform::MdnsResponder> responder_;
  platform::InterfaceLister lister_;

  mutable std::mutex name_m_;
  std::string desktop_name_;

  std::mutex reg_m_;
  std::unique_ptr<platform::MdnsDaemon> registration_;
  std::uint64_t next_generation_ = 0;
  // generation << 1 | running bit; 0 when nothing is announced. A loss reported by the responder's
  // thread clears it without touching the registration lock.
  std::atomic<std::uint64_t> live_{0};

  mutable std::mutex err_m_;
  std::optional<std::string> last_error_;
};

}  // namespace phone_link
