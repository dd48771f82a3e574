#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
  if (local.v6 != remote.v6) return std::nullopt;
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  const timeval wait{1, 0};  // the kernel answers at once; this only guards against a lost answer
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its ends, not a dump of the table
  ask.req.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  ask.req.id.idiag_sport = htons(local.port);
  ask.req.id.idiag_dport = htons(remote.port);
  const std::size_t len = local.v6 ? 16 : 4;
  std::memcpy(ask.req.id.idiag_src, local.address.data(), len);
  std::memcpy(ask.req.id.idiag_dst, remote.address.data(), len);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // NLMSG_ERROR: no such socket
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // No inode: a socket its program has closed (or only its time-wait remains, reported as uid 0).
  if (msg->idiag_inode == 0) return std::nullopt;
  return msg->idiag_uid;
}

}  // namespace platform
