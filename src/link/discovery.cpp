/*
 * Scores network interfaces by name, turns the desktop name into a DNS-safe host label and keeps
 * at most one mDNS publication registered. The scores order the pairing list, and the announcement
 * drops interfaces that score below zero. Starting and renaming take the registration lock and go
 * through register_and_record_locked to register_locked, which starts a daemon, collects the
 * addresses and publishes. A loss reported by the responder reaches on_lost, which stays off that
 * lock and settles its race with a registration in progress through the atomic live_.
 */
#include "link/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/log.hpp"
#include "platform/host.hpp"
#include "util/utf8.hpp"

namespace phone_link {

namespace {

// Any negative score keeps an interface out of announce_addresses; an unknown name scores 0 and
// stays in.
constexpr std::int32_t kVirtual = -1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The name equals the prefix, or continues with a digit right after it.
bool alone_or_numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  // With the prefix "tun", "tun0" matches and "tunnel" does not. The size test comes first, so the
  // index is in range.
  return name.size() == prefix.size() || is_digit(name[prefix.size()]);
}

bool contains(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

// Virtual and tunnel adapters, alone or numbered. The second half are names only Linux shows.
constexpr std::array kVirtualNumbered = {"utun",      "tun",   "tap",   "ppp",    "ipsec",   "wg",    "zt",
                                         "tailscale", "awdl",  "llw",   "anpi",   "vboxnet", "vmnet", "vnic",
                                         "docker",    "virbr", "lxcbr", "podman", "cni"};
// Linux virtual adapters that carry arbitrary suffixes (veth1a2b, flannel.1).
constexpr std::array kVirtualPrefixes = {"br-", "veth", "flannel."};
// The order does no harm to longer prefixes: "enp3s0" fails "en" because a "p" follows, and is
// matched by "enp" later.
constexpr std::array kPhysicalPrefixes = {"en", "eth", "wlan", "wlp", "enp", "eno"};

bool valid_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    auto dot = host.find('.');
    // Without a dot the substr takes all that is left. A leading, doubled or trailing dot yields
    // an empty label, which is refused.
    if (!valid_dns_label(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool announceable(std::uint32_t v4) {
  return (v4 >> 24) != 127 && (v4 >> 16) != 0xA9FE;  // not loopback, not 169.254/16
}

}  // namespace

std::int32_t interface_score(std::string_view raw) {
  const std::string name = ascii_lower(raw);
  for (std::string_view p : kVirtualNumbered)
    if (alone_or_numbered(name, p)) return kVirtual;
  for (std::string_view p : kVirtualPrefixes)
    if (name.starts_with(p)) return kVirtual;
  // Must come before the substring tests below: "vEthernet (LAN)" also contains "ethernet" and
  // would otherwise score 900.
  if (contains(name, "vethernet") || contains(name, "hyper-v")) return kVirtual;

  for (std::string_view p : kPhysicalPrefixes) {
    if (!alone_or_numbered(name, p)) continue;
    if (name.size() == p.size()) return 901;
    std::string_view digits(name);
    digits.remove_prefix(p.size());
    // Only the first run of digits counts: "enp3s0" leaves "3s0", reads 3 and scores 997, so lower
    // numbers rank higher.
    std::size_t n = 0;
    while (n < digits.size() && is_digit(digits[n])) ++n;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + n, value);
    // At least one digit is certain here, so a failure means a number too large for 32 bits; it
    // ranks like a bare name.
    if (ec != std::errc()) return 901;
    return static_cast<std::int32_t>(1000 - static_cast<std::int64_t>(value));
  }
  if (name.starts_with("bridge")) return 800;
  if (contains(name, "wi-fi") || contains(name, "wifi") || contains(name, "wireless")) return 950;
  if (contains(name, "ethernet") || contains(name, "local area connection")) return 900;
  return 0;
}

std::string mdns_host_label(std::string_view desktop_name) {
  std::string out;
  out.reserve(desktop_name.size());
  for (std::size_t i = 0; i < desktop_name.size();) {
    auto c = static_cast<unsigned char>(desktop_name[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) || c == '-' || c == '.' ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    // One "-" per character.
    out.push_back('-');
    // Steps over the whole UTF-8 sequence, so "Büro PC" becomes "B-ro-PC" with a single hyphen for
    // the two-byte letter.
    i += util::next_utf8(desktop_name, i).size;
  }
  return out;
}

std::string announced_host_label(std::string_view desktop_name, std::string_view server_id) {
  std::string label = mdns_host_label(desktop_name);
  // A replaced character at either end makes the label invalid: "PC!" turns into "PC-", which may
  // not end in a hyphen. The fallback skips separators in the identity, so "3F2A-91bc-77" gives
  // "3f2a91bc".
  if (valid_host_name(label)) return label;
  std::string hex;
  for (char c : server_id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    if (hex.size() == 8) break;
  }
  return "vorpane-" + hex;
}

std::string strip_local_suffix(std::string host) {
  constexpr std::string_view kLocal = ".local";
  if (host.size() >= kLocal.size() && std::string_view(host).ends_with(kLocal))
    host.resize(host.size() - kLocal.size());
  return host;
}

std::string default_desktop_name() { return strip_local_suffix(platform::machine_host_name()); }

std::string ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::vector<ServerAddress> rank_server_addresses(const std::vector<platform::InterfaceAddress>& list) {
  struct Ranked {
    ServerAddress addr;
    std::int32_t score;
  };
  std::vector<Ranked> ranked;
  for (const auto& e : list)
    if (e.ipv4 && announceable(e.v4)) ranked.push_back({{e.name, e.v4}, interface_score(e.name)});
  // Virtual adapters are kept here, unlike in announce_addresses, but sort behind the usual ones.
  // Entries equal in score and address keep their list order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.addr.ipv4 < b.addr.ipv4;
  });
  std::vector<ServerAddress> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.addr));
  return out;
}

util::Result<std::vector<ServerAddress>> list_server_addresses(const platform::InterfaceLister& lister) {
  auto list = lister();
  if (!list) return list.error();
  return rank_server_addresses(*list);
}

std::vector<std::uint32_t> announce_addresses(const std::vector<platform::InterfaceAddress>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& e : list)
    if (e.ipv4 && announceable(e.v4) && interface_score(e.name) >= 0) out.push_back(e.v4);
  return out;
}

DiscoveryState::DiscoveryState(std::string server_id, std::string desktop_name, std::uint16_t port,
                               std::shared_ptr<platform::MdnsResponder> responder, platform::InterfaceLister lister)
    : server_id_(std::move(server_id)),
      port_(port),
      responder_(std::move(responder)),
      lister_(std::move(lister)),
      desktop_name_(std::move(desktop_name)) {}

DiscoveryState::~DiscoveryState() {
  // live_ is cleared before the withdrawal, so a loss reported during it matches no generation and
  // is not recorded as an error.
  std::lock_guard lock(reg_m_);
  live_.store(0);
  registration_.reset();
}

// A registration still in progress has a nonzero live_ with the low bit clear, and so counts as
// not running.
bool DiscoveryState::is_discovery_running() const { return (live_.load() & 1) != 0; }

std::optional<std::string> DiscoveryState::last_discovery_error() const {
  std::lock_guard lock(err_m_);
  return last_error_;
}

std::string DiscoveryState::desktop_name() const {
  std::lock_guard lock(name_m_);
  return desktop_name_;
}

void DiscoveryState::set_last_error(std::optional<std::string> e) {
  std::lock_guard lock(err_m_);
  last_error_ = std::move(e);
}

void DiscoveryState::on_lost(std::uint64_t generation, const std::string& why) {
  std::uint64_t cur = live_.load();
  // The shift drops the running bit, so generation 3 matches both as 6 (pending) and as 7
  // (running). Reports from an earlier publication match nothing, nor does 0, since generations
  // start at 1. A failed exchange reloads cur, and the loop checks it again.
  while ((cur >> 1) == generation) {
    if (live_.compare_exchange_weak(cur, 0)) {
      set_last_error("dns-sd: " + why);
      vlog::warn(vlog::kRoot, "mDNS announcement lost", {vlog::field("error", why)});
      return;
    }
  }
}

util::Result<void> DiscoveryState::register_locked() {
  // A publication the responder gave up still holds its connection: drop it first.
  registration_.reset();
  if (!responder_) return std::string("no mDNS responder");
  auto daemon = responder_->start();
  if (!daemon) return daemon.error();
  auto list = lister_();
  if (!list) return list.error();  // the daemon is stopped as it goes out of scope
  auto addresses = announce_addresses(*list);
  if (addresses.empty()) return std::string("no usable IPv4 address");

  platform::MdnsService service;
  // The name is read once, so the instance name and host label agree even if a rename arrives
  // meanwhile.
  service.instance_name = desktop_name();
  service.service_type = std::string(kServiceType);
  service.host_label = announced_host_label(service.instance_name, server_id_);
  // The responder refuses the same address record twice.
  for (auto a : addresses)
    if (std::find(service.ipv4.begin(), service.ipv4.end(), a) == service.ipv4.end()) service.ipv4.push_back(a);
  service.port = port_;
  service.txt = {{"serverId", server_id_}};

  const std::uint64_t generation = ++next_generation_;
  // The pending value must be stored before publish: the callback can fire before publish returns,
  // and on_lost would ignore a generation it does not find in live_.
  live_.store(generation << 1);
  auto published = (*daemon)->publish(service, [this, generation](std::string why) { on_lost(generation, why); });
  if (!published) {
    live_.store(0);
    return published.error();
  }
  std::uint64_t pending = generation << 1;
  // Sets the running bit only if the pending value is still there, for example 6 to 7. If on_lost
  // has already put 0, the registration fails and the local daemon is destroyed on return.
  if (!live_.compare_exchange_strong(pending, pending | 1)) {
    // Lost while registering (a collision reported at once).
    auto e = last_discovery_error();
    constexpr std::string_view kPrefix = "dns-sd: ";
    std::string why = e ? *e : std::string("registration lost");
    // register_and_record_locked adds the prefix again, so leaving it here would double it in the
    // last error.
    if (std::string_view(why).starts_with(kPrefix)) why.erase(0, kPrefix.size());
    return why;
  }
  registration_ = std::move(*daemon);
  return {};
}

util::Result<void> DiscoveryState::register_and_record_locked() {
  auto r = register_locked();
  if (!r) {
    registration_.reset();
    set_last_error("dns-sd: " + r.error());
    // Phones then find the desktop only by its address (a missing or stopped avahi-daemon, say).
    vlog::warn(vlog::kRoot, "mDNS announcement failed", {vlog::field("error", r.error())});
    return r;
  }
  set_last_error(std::nullopt);
  return {};
}

util::Result<void> DiscoveryState::start_discovery() {
  std::lock_guard lock(reg_m_);
  // Checked under the lock, so of two concurrent starts the second sees the first one's result and
  // does not publish again.
  if (is_discovery_running()) return {};
  return register_and_record_locked();
}

util::Result<void> DiscoveryState::restart_discovery(std::string new_name) {
  {
    // This lock is released before reg_m_ is taken. register_locked takes name_m_ while holding
    // reg_m_, so nesting them the other way round here could deadlock.
    std::lock_guard lock(name_m_);
    desktop_name_ = std::move(new_name);
  }
  std::lock_guard lock(reg_m_);
  // The name is already stored, so a later start_discovery announces under it.
  if (!is_discovery_running()) return {};
  live_.store(0);
  registration_.reset();  // withdraws the old announcement
  return register_and_record_locked();
}

}  // namespace phone_link
