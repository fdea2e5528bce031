// One exact lookup in the kernel's socket table through NETLINK_SOCK_DIAG (libmnl): the peer's
// socket, found by its four-tuple as the peer sees it.
#include "platform/peer_user.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <libmnl/libmnl.h>

namespace vellbrook::server {

const bool kPeerUsersKnown = true;

namespace {

struct End {
  int family = AF_UNSPEC;
  std::uint16_t port = 0;  // network order
  unsigned char address[16] = {};
};

// An IPv4-mapped IPv6 end as IPv4: the kernel keeps such a connection with the IPv4 ones.
std::optional<End> EndOf(int socket, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage raw{};
  socklen_t length = sizeof raw;
  if (query(socket, reinterpret_cast<sockaddr*>(&raw), &length) != 0) return std::nullopt;
  End end;
  if (raw.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(raw);
    end.family = AF_INET;
    end.port = v4.sin_port;
    std::memcpy(end.address, &v4.sin_addr, 4);
  } else if (raw.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(raw);
    end.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(end.address, &v6.sin6_addr.s6_addr[12], 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.address, &v6.sin6_addr, 16);
    }
  } else {
    return std::nullopt;
  }
  return end;
}

struct Found {
  bool held = false;  // a socket some process still holds
  std::uint32_t uid = 0;
};

int OnAnswer(const nlmsghdr* message, void* data) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) return MNL_CB_ERROR;
  const auto* socket = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
  auto* found = static_cast<Found*>(data);
  // A socket its process has closed has no inode (a TIME_WAIT entry even reads as root's); a
  // half-closed one a process still holds does. A listener is what the lookup falls back to
  // when the connection is not there at all.
  found->held = socket->idiag_inode != 0 && socket->idiag_state != TCP_LISTEN;
  found->uid = socket->idiag_uid;
  return MNL_CB_OK;
}

std::optional<std::uint32_t> Lookup(const End& peer, const End& local) {
  std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> netlink(mnl_socket_open2(NETLINK_SOCK_DIAG, O_CLOEXEC),
                                                                   mnl_socket_close);
  if (!netlink || mnl_socket_bind(netlink.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;
  // The kernel answers at once; this only keeps a lost answer from holding the caller.
  const timeval patience{1, 0};
  setsockopt(mnl_socket_get_fd(netlink.get()), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  // The request and its answer (one socket, no extensions) are a few hundred bytes.
  alignas(nlmsghdr) char buffer[8192];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request->nlmsg_flags = NLM_F_REQUEST;
  request->nlmsg_seq = 1;
  auto* query = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
  query->sdiag_family = static_cast<std::uint8_t>(peer.family);
  query->sdiag_protocol = IPPROTO_TCP;
  query->idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination us.
  query->id.idiag_sport = peer.port;
  query->id.idiag_dport = local.port;
  std::memcpy(query->id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(query->id.idiag_dst, local.address, sizeof local.address);
  query->id.idiag_cookie[0] = query->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const unsigned port_id = mnl_socket_get_portid(netlink.get());
  if (mnl_socket_sendto(netlink.get(), request, request->nlmsg_len) < 0) return std::nullopt;
  const ssize_t n = mnl_socket_recvfrom(netlink.get(), buffer, sizeof buffer);
  Found found;
  // Not found is an error message (ENOENT), which mnl_cb_run reports as -1.
  if (n <= 0 || mnl_cb_run(buffer, static_cast<std::size_t>(n), 1, port_id, OnAnswer, &found) < 0 || !found.held) {
    return std::nullopt;
  }
  return found.uid;
}

// Whether our end still holds its addresses: until it does, no other connection can have them.
bool StillConnected(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != TCP_CLOSE;
}

}  // namespace

std::optional<std::uint32_t> PeerUser(int connected_socket) {
  const auto local = EndOf(connected_socket, getsockname);
  const auto peer = EndOf(connected_socket, getpeername);
  if (!local || !peer || local->family != peer->family) return std::nullopt;
  const auto user = Lookup(*peer, *local);
  // Asked after the lookup: a peer that reset the connection before or during it may have left
  // its addresses to a newer connection of someone else's, which the lookup would have found.
  if (!user || *user == kOverflowUser || !StillConnected(connected_socket)) return std::nullopt;
  return user;
}

bool UserTellable(std::uint32_t user) {
  // Lines of "first-inside first-outside count"; no file: no user namespace at all.
  std::ifstream map("/proc/self/uid_map");
  if (!map) return true;
  std::uint64_t inside = 0, outside = 0, count = 0;
  while (map >> inside >> outside >> count) {
    if (user >= inside && user - inside < count) return user != kOverflowUser;
  }
  return false;
}

}  // namespace vellbrook::server
