// The server's settings and their command line. Pure parsing: nothing here opens a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "log.h"

namespace vellbrook::server {

inline constexpr std::uint16_t kDefaultControlPort = 25565;

// An address block such as 10.0.0.0/8 or fd00::/8. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d)
// are matched as the IPv4 address they carry.
struct Cidr {
  asio::ip::address network;
  unsigned prefix_length = 0;
  bool Contains(const asio::ip::address& address) const;
};
std::optional<Cidr> ParseCidr(const std::string& text);
std::vector<Cidr> DefaultAllowList();  // loopback, RFC 1918, IPv6 ULA and link-local

// ::ffff:a.b.c.d becomes a.b.c.d; every other address stays as it is.
asio::ip::address Unmapped(const asio::ip::address& address);
// The block an address counts in for per-address limits: an IPv4 address itself, an IPv6
// address cut to `v6_prefix` bits (one /64 is usually one site, which can use all of it).
asio::ip::address AddressBlock(const asio::ip::address& address, unsigned v6_prefix);
// a.b.c.d:P, or [v6]:P for IPv6.
std::string FormatEndpoint(const asio::ip::address& address, std::uint16_t port);

// How mapped connections reach their targets.
enum class ForwardMode {
  kAuto,   // nat where the server can manage nftables, relay otherwise
  kRelay,  // this process relays every connection (the only mode on Windows)
  kNat,    // the kernel forwards them by destination NAT (Linux)
};

// In NAT mode, when mapped connections get source NAT to the gateway's own address.
enum class Masquerade {
  kAuto,    // only a connection that leaves by the interface it came in on (hairpin, LAN host)
  kAlways,  // every mapped connection: the service sees the gateway, as with the relay
  kNever,   // none: the service always sees the visitor
};

struct Config {
  // Empty: the defaults 0.0.0.0:25565 and [::]:25565 (the latter may fail quietly on a host
  // without IPv6).
  std::vector<asio::ip::tcp::endpoint> listen;
  // Unspecified (::): every address, IPv6 and IPv4 alike.
  asio::ip::address map_bind = asio::ip::address_v6::any();
  std::vector<Cidr> allow = DefaultAllowList();
  std::uint16_t ports_low = 1024;
  std::uint16_t ports_high = 65535;
  std::size_t max_mappings_per_client = 4;
  std::size_t max_mappings = 256;
  std::size_t max_connections_per_mapping = 256;
  std::chrono::milliseconds request_quiet{100};
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::seconds keepalive{60};
  LogLevel log_level = LogLevel::kInfo;
  ForwardMode forward = ForwardMode::kAuto;
  Masquerade masquerade = Masquerade::kAuto;
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
  std::string message;
};
using CommandLine = std::variant<Config, ShowHelp, ShowVersion, UsageError>;

CommandLine ParseCommandLine(const std::vector<std::string>& args);  // args without argv[0]
std::string HelpText();

// HOST:PORT with HOST an address (IPv6 in brackets); used by the command-line client too.
std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text);

}  // namespace vellbrook::server
