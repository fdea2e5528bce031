// One exact lookup in the kernel's socket table through NETLINK_SOCK_DIAG (libmnl): the peer's
// socket, found by its four-tuple as the peer sees it.
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <memory>

#include <libmnl/libmnl.h>

namespace vellbrook::server {
namespace {

struct Address {
  int family = AF_UNSPEC;
  unsigned char bytes[16] = {};
};

// IPv4-mapped IPv6 as IPv4: the kernel keeps such a connection with the IPv4 ones.
std::optional<Address> ParseAddress(const std::string& text) {
  Address a;
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      a.family = AF_INET;
      std::memcpy(a.bytes, &v6.s6_addr[12], 4);
    } else {
      a.family = AF_INET6;
      std::memcpy(a.bytes, &v6, 16);
    }
  } else {
    return std::nullopt;
  }
  return a;
}

struct Found {
  bool held = false;  // a socket some process still holds, connected
  std::uint32_t uid = 0;
};

int OnAnswer(const nlmsghdr* message, void* data) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) return MNL_CB_ERROR;
  const auto* socket = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
  auto* found = static_cast<Found*>(data);
  // A socket its process has closed has no inode; a TIME_WAIT entry even reads as root's.
  found->held = socket->idiag_state == TCP_ESTABLISHED && socket->idiag_inode != 0;
  found->uid = socket->idiag_uid;
  return MNL_CB_OK;
}

}  // namespace

std::optional<std::uint32_t> PeerUser(const std::string& peer_address, int peer_port, const std::string& local_address,
                                      int local_port) {
  const auto peer = ParseAddress(peer_address);
  const auto local = ParseAddress(local_address);
  if (!peer || !local || peer->family != local->family || peer_port <= 0 || peer_port > 65535 || local_port <= 0 ||
      local_port > 65535) {
    return std::nullopt;
  }

  std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> netlink(mnl_socket_open(NETLINK_SOCK_DIAG),
                                                                   mnl_socket_close);
  if (!netlink || mnl_socket_bind(netlink.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;
  // The kernel answers at once; this only keeps a lost answer from holding the admin thread.
  const timeval patience{1, 0};
  setsockopt(mnl_socket_get_fd(netlink.get()), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  // The request and its answer (one socket, no extensions) are a few hundred bytes.
  alignas(nlmsghdr) char buffer[8192];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request->nlmsg_flags = NLM_F_REQUEST;
  request->nlmsg_seq = 1;
  auto* query = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
  query->sdiag_family = static_cast<std::uint8_t>(peer->family);
  query->sdiag_protocol = IPPROTO_TCP;
  query->idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination us.
  query->id.idiag_sport = htons(static_cast<std::uint16_t>(peer_port));
  query->id.idiag_dport = htons(static_cast<std::uint16_t>(local_port));
  std::memcpy(query->id.idiag_src, peer->bytes, sizeof peer->bytes);
  std::memcpy(query->id.idiag_dst, local->bytes, sizeof local->bytes);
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

}  // namespace vellbrook::server
