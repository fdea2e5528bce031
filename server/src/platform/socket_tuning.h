// Socket options that asio does not wrap: keepalive timing, and how a mapped port's listener
// takes its port.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace vellbrook::server {

// What a connection makes of a peer that has acknowledged none of its data for a while.
enum class UnackedData {
  // Gives up after the keepalive time too (Linux: TCP_USER_TIMEOUT). For control connections,
  // which carry a few lines and never fill their peer's window.
  kGiveUp,
  // Waits, as TCP does by default (about 15 minutes of retransmissions for a peer that is gone).
  // For relayed legs: the timeout would also end a connection whose peer is there but reads
  // nothing for a while (it acknowledges the probes into its full window).
  kWait,
};

// Probes an idle connection so that a peer that has vanished is noticed within about `within`
// (first probe after half of it, then three more).
void EnableKeepalive(asio::ip::tcp::socket::native_handle_type socket, std::chrono::seconds within,
                     UnackedData unacked);

// Opens and binds a listener. On POSIX SO_REUSEADDR only lets a port be taken again while old
// connections on it linger in TIME_WAIT; Windows' SO_REUSEADDR would let another program share
// a bound port, so it uses SO_EXCLUSIVEADDRUSE there instead. An IPv6 wildcard also takes IPv4.
void OpenListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, bool dual_stack,
                  asio::error_code& ec);

// Whether this platform can open several listeners on one port that share its connections
// (Linux's SO_REUSEPORT).
bool ListenerGroupsSupported();
// Opens every acceptor as a listener on `endpoint`, in one SO_REUSEPORT group, so the kernel
// spreads the port's connections over them. A group would also take in another socket of the
// same user that asks for the port with SO_REUSEPORT, and share the connections with it, so the
// port is first bound alone, which fails with address_in_use if any socket has it. On failure
// every acceptor is closed. One acceptor: OpenListener.
void OpenListenerGroup(const std::vector<asio::ip::tcp::acceptor*>& acceptors, const asio::ip::tcp::endpoint& endpoint,
                       bool dual_stack, asio::error_code& ec);

// The addresses of this host's interfaces (empty where the platform gives none cheaply; the
// caller also counts loopback and the address a client reached the server on as local).
std::vector<asio::ip::address> LocalAddresses();
// How many times LocalAddresses() has read the interface list (each read is a system call and
// a walk over every interface, so the count is what bounded work per request is measured by).
std::uint64_t InterfaceListReads();

// Whether an error from opening an IPv6 socket means that the host has no IPv6 at all.
bool MeansNoIpv6(const asio::error_code& ec);

}  // namespace vellbrook::server
