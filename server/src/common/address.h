// Addresses, address blocks and endpoints: parsing, matching and printing. Apart from the
// config so that the mapping table, the relay and the logs can use them without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace vellbrook::server {

// An address block such as 10.0.0.0/8 or fd00::/8. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d)
// are matched as the IPv4 address they carry.
struct Cidr {
  asio::ip::address network;
  unsigned prefix_length = 0;
  bool Contains(const asio::ip::address& address) const;
};
std::optional<Cidr> ParseCidr(const std::string& text);
// An IP address, IPv6 with or without brackets.
std::optional<asio::ip::address> ParseAddress(std::string text);
// HOST:PORT with HOST an address (IPv6 in brackets).
std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text);

// ::ffff:a.b.c.d becomes a.b.c.d; every other address stays as it is.
asio::ip::address Unmapped(const asio::ip::address& address);
// The block an address counts in for per-address limits: an IPv4 address itself, an IPv6
// address cut to `v6_prefix` bits (one /64 is usually one site, which can use all of it).
asio::ip::address AddressBlock(const asio::ip::address& address, unsigned v6_prefix);
// a.b.c.d:P, or [v6]:P for IPv6.
std::string FormatEndpoint(const asio::ip::address& address, std::uint16_t port);

}  // namespace vellbrook::server
