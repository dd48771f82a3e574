#include "discord/peer_user.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace discord {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;
constexpr std::string_view kTimeWait = "06";

std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel prints each 32-bit word of an address in host order: copying the words back into memory
// restores the address bytes.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> address_bytes(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N / 4; ++i) {
    auto word = hex32(hex.substr(8 * i, 8));
    if (!word) return std::nullopt;
    std::memcpy(out.data() + 4 * i, &*word, 4);
  }
  return out;
}

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6).
std::optional<tcp::endpoint> parse_end(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = hex32(text.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  auto hex = text.substr(0, colon);
  ip::address addr;
  if (auto v4 = address_bytes<4>(hex)) {
    addr = ip::address_v4(*v4);
  } else if (auto v6 = address_bytes<16>(hex)) {
    addr = ip::address_v6(*v6);
  } else {
    return std::nullopt;
  }
  return tcp::endpoint(plain(addr), static_cast<unsigned short>(*port));
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

std::optional<unsigned> socket_owner_in_table(std::string_view table, const tcp::endpoint& local,
                                              const tcp::endpoint& remote) {
  const tcp::endpoint want_local(plain(local.address()), local.port());
  const tcp::endpoint want_remote(plain(remote.address()), remote.port());
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // slot, local end, remote end, state, queues, timer, retransmits, uid, ...
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state == kTimeWait) continue;  // a closed socket's remains carry no owner (printed as 0)
    auto a = parse_end(own), b = parse_end(peer);
    if (!a || !b || *a != want_local || *b != want_remote) continue;
    unsigned owner = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec != std::errc{} || end != uid.data() + uid.size()) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

std::optional<unsigned> loopback_peer_uid(const tcp::socket& accepted) {
  boost::system::error_code ec1, ec2;
  auto ours = accepted.local_endpoint(ec1);
  auto theirs = accepted.remote_endpoint(ec2);
  if (ec1 || ec2) return std::nullopt;
  // The client's own entry: its end is our peer and its peer is our end. The tables live in memory,
  // so reading them never waits on a disk.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = socket_owner_in_table(read_table(path), theirs, ours)) return uid;
  }
  return std::nullopt;
}

}  // namespace discord
