// Who owns a TCP socket of this machine: the kernel is asked for that one socket by its two ends
// (sock_diag on Linux), so the answer costs the same however many connections the machine holds.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace platform {

struct TcpEnd {
  bool v6 = false;
  std::array<unsigned char, 16> address{};  // network order; the first 4 bytes for IPv4
  std::uint16_t port = 0;                   // host order
};

// The uid owning the open TCP socket whose own end is `local` and whose peer is `remote`; absent when
// no such socket that a program still holds, or the kernel cannot be asked.
std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

}  // namespace platform
