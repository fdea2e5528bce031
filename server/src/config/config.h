// The server's settings, their command line and config file. Pure parsing: nothing here opens
// a socket. The options themselves are described once, in options.h.
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "common/log.h"

namespace vellbrook::server {

inline constexpr std::uint16_t kDefaultControlPort = 25565;
inline constexpr std::uint16_t kDefaultAdminPort = 25566;
// Whether this build has the admin endpoint (HTTP status page, JSON and metrics).
#ifdef VELLBROOK_ADMIN_ENDPOINT
inline constexpr bool kHaveAdminEndpoint = true;
#else
inline constexpr bool kHaveAdminEndpoint = false;
#endif

// A whole decimal number within [low, high], nothing else.
template <typename Int>
std::optional<Int> ParseNumber(std::string_view text, Int low, Int high) {
  Int value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// An address block such as 10.0.0.0/8 or fd00::/8. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d)
// are matched as the IPv4 address they carry.
struct Cidr {
  asio::ip::address network;
  unsigned prefix_length = 0;
  bool Contains(const asio::ip::address& address) const;
};
std::optional<Cidr> ParseCidr(const std::string& text);
std::vector<Cidr> DefaultAllowList();  // loopback, RFC 1918, IPv6 ULA and link-local
// An IP address, IPv6 with or without brackets.
std::optional<asio::ip::address> ParseAddress(std::string text);

// ::ffff:a.b.c.d becomes a.b.c.d; every other address stays as it is.
asio::ip::address Unmapped(const asio::ip::address& address);
// The block an address counts in for per-address limits: an IPv4 address itself, an IPv6
// address cut to `v6_prefix` bits (one /64 is usually one site, which can use all of it).
asio::ip::address AddressBlock(const asio::ip::address& address, unsigned v6_prefix);
// a.b.c.d:P, or [v6]:P for IPv6.
std::string FormatEndpoint(const asio::ip::address& address, std::uint16_t port);

// The control listeners when none are given: 0.0.0.0:25565 and [::]:25565.
const std::vector<asio::ip::tcp::endpoint>& DefaultControlEndpoints();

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
  // Empty: DefaultControlEndpoints() (the IPv6 one may fail quietly on a host without IPv6).
  std::vector<asio::ip::tcp::endpoint> listen;
  // Unspecified (::): every address, IPv6 and IPv4 alike.
  asio::ip::address map_bind = asio::ip::address_v6::any();
  std::vector<Cidr> allow = DefaultAllowList();
  std::uint16_t ports_low = 1024;
  std::uint16_t ports_high = 65535;
  std::size_t max_mappings_per_client = 4;
  std::size_t max_mappings = 256;
  std::size_t max_connections_per_mapping = 256;
  // Relayed connections at once from one visitor address (IPv6: one ipv6_prefix block) to one
  // mapping, so that one visitor cannot take all of a mapping's connections.
  std::size_t max_connections_per_visitor = 32;
  // Control connections without a mapping (reading a request, or lingering after a refusal).
  // From half of max_pending on, new ones are dropped at random, more the fuller it gets.
  std::size_t max_pending = 256;
  std::size_t max_pending_per_source = 8;
  // IPv6 addresses count by this prefix for every per-address limit (quotas, pending
  // connections, visitors): one /64 is usually one site.
  unsigned ipv6_prefix = 64;
  // A relayed connection with no data either way for this long is closed (0: never).
  std::chrono::seconds relay_idle_timeout{7200};
  // false: a mapping asked for from a loopback address listens on loopback only, so that a
  // local user cannot publish a service that trusts loopback.
  bool expose_loopback = false;
  std::chrono::milliseconds request_quiet{100};
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::seconds keepalive{60};
  LogLevel log_level = LogLevel::kInfo;
  ForwardMode forward = ForwardMode::kAuto;
  Masquerade masquerade = Masquerade::kAuto;
  // Empty: no admin endpoint (--admin off, or a build without one).
  std::optional<asio::ip::tcp::endpoint> admin = DefaultAdminEndpoint();

  static std::optional<asio::ip::tcp::endpoint> DefaultAdminEndpoint() {
    if (!kHaveAdminEndpoint) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kDefaultAdminPort);
  }
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
  std::string message;
  bool in_config_file = false;  // the message names the file; --help would not help
};
using CommandLine = std::variant<Config, ShowHelp, ShowVersion, UsageError>;

// `args` without argv[0]. The config file is --config's, else `default_config_path` when that
// file exists; options on the command line override the file. A file's errors are UsageErrors
// naming the file, the line and the key.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::string& default_config_path = "");
std::string HelpText();

// Reads the TOML config file at `path` into `config`, over what is there. Returns the error
// ("PATH:LINE: KEY: what is wrong", or "PATH: cannot read ...") or an empty string; on an
// error `config` is left as it was. A file longer than kConfigFileMax, or nested deeper than
// a config ever needs, is refused before it is parsed.
inline constexpr std::size_t kConfigFileMax = 256 * 1024;
std::string ReadConfigFile(const std::string& path, Config& config);

// HOST:PORT with HOST an address (IPv6 in brackets); used by the command-line client too.
std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text);

}  // namespace vellbrook::server
