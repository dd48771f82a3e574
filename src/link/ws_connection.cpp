/*
 * Parses the host of a peer text and rewrites it as one counting key, falling back to the host
 * itself when it does not parse.
 */
#include "link/ws_connection.hpp"

#include <boost/asio/ip/address.hpp>

namespace phone_link {

std::string peer_address(std::string_view peer) {
  auto host = peer_ip(peer);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec || !a.is_v6()) return host;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clears the low 8 of 16 bytes: 2001:db8:1:2::5 gives 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace phone_link
