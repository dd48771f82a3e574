#include "discord/peer_user.hpp"

#include "platform/socket_owner.hpp"

namespace discord {
namespace {

namespace ip = boost::asio::ip;

platform::TcpEnd end_of(const ip::tcp::endpoint& e) {
  platform::TcpEnd out;
  out.port = e.port();
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.address.begin());
  } else {
    out.v6 = true;
    out.address = a.to_v6().to_bytes();
  }
  return out;
}

}  // namespace

std::optional<unsigned> loopback_peer_uid(const ip::tcp::socket& accepted) {
  boost::system::error_code ec1, ec2;
  auto ours = accepted.local_endpoint(ec1);
  auto theirs = accepted.remote_endpoint(ec2);
  if (ec1 || ec2) return std::nullopt;
  // The client's own socket: its end is our peer and its peer is our end.
  return platform::tcp_socket_owner(end_of(theirs), end_of(ours));
}

}  // namespace discord
