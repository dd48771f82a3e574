// Who is at the other end of a loopback TCP connection: the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) name the owner of every socket of this network namespace.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace discord {

// The owner uid of the socket whose own end is `local` and whose peer is `remote`, read from the text
// of one socket table. IPv4-mapped IPv6 addresses compare as their IPv4 address.
std::optional<unsigned> socket_owner_in_table(std::string_view table, const boost::asio::ip::tcp::endpoint& local,
                                              const boost::asio::ip::tcp::endpoint& remote);

// The uid owning the client end of `accepted` (a connection accepted on this machine); absent when
// neither table lists it, for example because the client has already gone.
std::optional<unsigned> loopback_peer_uid(const boost::asio::ip::tcp::socket& accepted);

}  // namespace discord
