// Platform details of socket options.
#include "platform/socket_tuning.h"

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>

#include <mstcpip.h>  // needs winsock2.h first
#else
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace vellbrook::server {

// Splits `within` into an idle wait of half of it, then three probes over the rest. For 30 s the
// idle wait is 15, the interval 5, and probes come at 15, 20 and 25 s, so a silent peer is given
// up near 30 s.
void EnableKeepalive(asio::ip::tcp::socket::native_handle_type socket, std::chrono::seconds within,
                     [[maybe_unused]] UnackedData unacked) {
  const auto total = static_cast<int>(within.count());
  const int idle = total / 2 > 0 ? total / 2 : 1;
  const int count = 3;
  // Both values are at least 1: for `within` of 1 s, idle is 1 and (1 − 1) / 3 is 0, raised to 1.
  const int interval = (total - idle) / count > 0 ? (total - idle) / count : 1;
#ifdef _WIN32
  const BOOL on = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idle) * 1000;
  settings.keepaliveinterval = static_cast<ULONG>(interval) * 1000;
  DWORD returned = 0;
  // Windows takes both times in milliseconds and sets no probe count here.
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
#else
  const int fd = socket;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#ifdef TCP_USER_TIMEOUT
  // With kGiveUp, data left unacknowledged for the whole `within`, in milliseconds, also ends the
  // connection, not only a silent idle one.
  if (unacked == UnackedData::kGiveUp) {
    const unsigned user_timeout = static_cast<unsigned>(total) * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  }
#endif
#endif
}

namespace {

// Opens `acceptor` and binds it to `endpoint`, not yet listening; `reuse_port` joins the
// port's SO_REUSEPORT group (where there is one). On failure `acceptor` is closed.
void BindListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, bool dual_stack,
                  [[maybe_unused]] bool reuse_port, asio::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
#ifdef _WIN32
  // On Windows no other socket may bind this port while this one holds it. On POSIX, reuse_address
  // lets the port be bound again while old connections linger.
  BOOL exclusive = TRUE;
  setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
#else
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (endpoint.address().is_v6()) {
    // With dual_stack, v6_only is false, so an IPv6 listener also takes IPv4 visitors as mapped
    // addresses.
    acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
  }
  // Failures of the options above do not stop the bind. Only an SO_REUSEPORT failure or the bind
  // itself fails the call.
  ec.clear();
#ifdef SO_REUSEPORT
  const int on = 1;
  if (reuse_port && setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    ec.assign(errno, asio::error::get_system_category());
  }
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
}

void Listen(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
  // The system's largest backlog.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
}

}  // namespace

void OpenListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, bool dual_stack,
                  asio::error_code& ec) {
  // A lone listener never joins a SO_REUSEPORT group.
  BindListener(acceptor, endpoint, dual_stack, /*reuse_port=*/false, ec);
  if (!ec) Listen(acceptor, ec);
}

bool ListenerGroupsSupported() {
#ifdef SO_REUSEPORT
  return true;
#else
  return false;
#endif
}

void OpenListenerGroup(const std::vector<asio::ip::tcp::acceptor*>& acceptors, const asio::ip::tcp::endpoint& endpoint,
                       bool dual_stack, asio::error_code& ec) {
  // One acceptor needs no group.
  if (acceptors.size() == 1) return OpenListener(*acceptors.front(), endpoint, dual_stack, ec);
  if (!ListenerGroupsSupported()) {
    ec = asio::error::operation_not_supported;
    return;
  }
  {
    // Alone first: bound, not listening, so no connection is ever queued on it.
    asio::ip::tcp::acceptor alone(acceptors.front()->get_executor());
    // This bind fails if any socket already holds the port. The scope then closes it, so the group
    // binds only a port that was free.
    BindListener(alone, endpoint, dual_stack, /*reuse_port=*/false, ec);
    if (ec) return;
  }
  for (auto* acceptor : acceptors) {
    BindListener(*acceptor, endpoint, dual_stack, /*reuse_port=*/true, ec);
    if (!ec) Listen(*acceptor, ec);
    if (ec) {
      asio::error_code ignored;
      // Closes every acceptor, including those already listening, so no partial group is left.
      for (auto* opened : acceptors) opened->close(ignored);
      return;
    }
  }
}

namespace {
// Counts getifaddrs calls, failed ones too. It is atomic so that InterfaceListReads can read it
// from any thread.
std::atomic<std::uint64_t> g_interface_list_reads{0};
}  // namespace

std::uint64_t InterfaceListReads() { return g_interface_list_reads.load(); }

bool MeansNoIpv6(const asio::error_code& ec) {
  // No IPv6 in the kernel, or IPv6 turned off: nothing else (a port in use, say) counts.
  return ec == asio::error::address_family_not_supported || ec == std::errc::address_family_not_supported ||
         ec == std::errc::address_not_available;
}

std::vector<asio::ip::address> LocalAddresses() {
  std::vector<asio::ip::address> addresses;
#ifndef _WIN32
  ++g_interface_list_reads;
  ifaddrs* list = nullptr;
  // A failed read gives an empty list.
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Entries without an address are skipped.
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // The scope id is kept, so a link-local address stays tied to its interface.
      addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  // Freed only after every address has been copied out.
  freeifaddrs(list);
#endif
  return addresses;
}

}  // namespace vellbrook::server
