// The PROXY protocol header a relay may send first on its target leg, so that a service that
// expects it learns the visitor's address and the address the visitor reached. Version 1 is a
// text line, version 2 a binary block; both describe one TCP connection. Pure functions, no I/O.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

namespace vellbrook::server {

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n" (TCP6 for IPv6;
// IPv4-mapped IPv6 addresses are written as IPv4).
std::string ProxyHeaderV1(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination);
// The 12-byte signature, version 2 with the PROXY command, TCP over IPv4 or IPv6, the length of
// what follows, then both addresses and both ports in network order.
std::string ProxyHeaderV2(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination);

}  // namespace vellbrook::server
