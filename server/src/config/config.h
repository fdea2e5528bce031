// The server's settings as plain values, with their defaults: the one place a default is
// written. How they are given (command line, config file) is described once, in options.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "common/address.h"
#include "common/log.h"
#include "vellbrook/default_ports.h"

namespace vellbrook::server {

// Whether this build has the admin endpoint (HTTP status page, JSON and metrics).
#ifdef VELLBROOK_ADMIN_ENDPOINT
inline constexpr bool kHaveAdminEndpoint = true;
#else
inline constexpr bool kHaveAdminEndpoint = false;
#endif

std::vector<Cidr> DefaultAllowList();  // loopback, RFC 1918, IPv6 ULA and link-local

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

// Which relayed connections start with a PROXY protocol header carrying the visitor's address:
// those to the chosen target ports (the clients' local ports), or all. Off by default: a
// service that does not expect the header takes it for the first bytes of the visitor's data.
struct ProxyProtocol {
  bool all = false;
  std::vector<std::uint16_t> ports;
  unsigned version = 2;  // 1 (a text line) or 2 (binary)
  // The header version for a connection to `target_port`; 0: none.
  unsigned VersionFor(std::uint16_t target_port) const {
    if (all) return version;
    for (const auto port : ports) {
      if (port == target_port) return version;
    }
    return 0;
  }
  bool operator==(const ProxyProtocol&) const = default;
};

// Who may end mappings through the admin endpoint. A peer on this host is known by the user that
// owns its socket; root and the server's own user always may. A peer elsewhere (an endpoint
// bound beyond loopback) is known to nobody, so only `anyone` lets it.
struct AdminClosers {
  std::vector<std::string> names{"root"};  // as given, for showing them back
  std::vector<std::uint32_t> users{0};     // the same, as user ids, in the same order
  bool anyone = false;                     // whoever reaches the endpoint
  // `peer_user`: the owner of the requesting socket, or nothing when it cannot be known.
  bool Allow(std::optional<std::uint32_t> peer_user, std::uint32_t own_user) const {
    if (anyone) return true;
    if (!peer_user) return false;
    if (*peer_user == 0 || *peer_user == own_user) return true;
    for (const auto user : users) {
      if (user == *peer_user) return true;
    }
    return false;
  }
  bool operator==(const AdminClosers&) const = default;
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
  // Threads that move relayed data (0: one per core). The server's own thread is one of them.
  unsigned relay_threads = 0;
  ProxyProtocol proxy_protocol;
  // false: a mapping asked for from a loopback address listens on loopback only, so that a
  // local user cannot publish a service that trusts loopback.
  bool expose_loopback = false;
  std::chrono::milliseconds request_quiet{100};
  // The client connects first and sends its request only when the user presses the map
  // button, often after filling in the ports; a short deadline would end the connection
  // unseen and the user's window would still report the mapping as made.
  std::chrono::milliseconds request_deadline{3'600'000};
  std::chrono::seconds keepalive{60};
  LogLevel log_level = LogLevel::kInfo;
  ForwardMode forward = ForwardMode::kAuto;
  Masquerade masquerade = Masquerade::kAuto;
  // Empty: no admin endpoint (--admin off, or a build without one).
  std::optional<asio::ip::tcp::endpoint> admin = DefaultAdminEndpoint();
  AdminClosers admin_close_users;

  static std::optional<asio::ip::tcp::endpoint> DefaultAdminEndpoint() {
    if (!kHaveAdminEndpoint) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kDefaultAdminPort);
  }
};

// relay-threads, with 0 made one per core.
unsigned RelayThreads(const Config& config);

}  // namespace vellbrook::server
