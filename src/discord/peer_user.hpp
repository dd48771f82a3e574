// Who is at the other end of a loopback TCP connection: the kernel is asked for the owner of the
// client's own socket, that one socket only.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace discord {

// The uid owning the client end of `accepted` (a connection accepted on this machine); absent when
// the kernel knows no such open socket, for example because the client has already gone.
std::optional<unsigned> loopback_peer_uid(const boost::asio::ip::tcp::socket& accepted);

}  // namespace discord
