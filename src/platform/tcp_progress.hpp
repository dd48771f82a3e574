// How much of what was written to a TCP socket the peer has taken: the kernel's count of bytes the
// peer acknowledged, and of those still in the send queue. A peer whose program stops reading fills
// its window and acknowledges nothing more.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

struct TcpSendState {
  std::uint64_t acked = 0;   // bytes the peer acknowledged since the connection began
  std::uint64_t queued = 0;  // bytes written and not yet acknowledged (sent or not)
};

// The send state of connected TCP socket `fd`; absent when the kernel cannot tell.
std::optional<TcpSendState> tcp_send_state(int fd);

}  // namespace platform
