// The mappings the server holds and the rules that admit a new one: port range, quotas,
// takeover by the same address, and the loop check. It owns no socket: the server checks a
// candidate here, opens the port through its forwarder, and then records the mapping here, so
// every rule can be tested on its own, without a network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace vellbrook::server {

struct Mapping {
  std::uint64_t id = 0;
  asio::ip::address client;          // the requester; the target is client:local_port
  asio::ip::address server_address;  // where the client reached us; one of the host's own
  std::uint16_t local_port = 0;
  std::uint16_t mapped_port = 0;
  asio::ip::address listen_address;  // where the mapped port takes connections
  // The requester is this host: a loopback address or one of the host's own. Local requesters
  // are one client for the quotas, and their mapped ports stay on loopback unless exposed.
  bool local = false;
  // For a local requester, the user owning its control connection (where the system tells):
  // only that user may take the mapping over, as a client that reconnects does.
  std::optional<std::uint32_t> owner;
  std::string forward;  // the forwarder's name, e.g. "relay"
  std::chrono::system_clock::time_point since;
};

// The admission limits, taken from the config (whose defaults they have nowhere else).
struct MappingLimits {
  std::uint16_t ports_low = 0;
  std::uint16_t ports_high = 0;
  std::size_t max_mappings = 0;
  std::size_t max_mappings_per_client = 0;
  // IPv6 clients count against the per-client quota by this prefix (a /64 is one site).
  unsigned client_prefix_v6 = 0;
};

// The key a client counts under in every per-client limit: its address, IPv6 by the block of
// `v6_prefix` bits, and for every local requester (`local`, or any loopback address) the one
// key 127.0.0.1, so that a local user cannot take more by using 127.0.0.2, 127.0.0.3, ...
asio::ip::address QuotaKey(const asio::ip::address& client, unsigned v6_prefix, bool local = false);

// Whether an address belongs to one of this host's interfaces. The table asks only when the
// loop check cannot decide without it.
using HostAddressCheck = std::function<bool(const asio::ip::address&)>;

struct Admission {
  std::string refusal;  // the reason sent to the client; empty: admitted
  // The same client's mapping of the same port (for a local requester, the same user's).
  std::optional<std::uint64_t> replaces;
};

class MappingTable {
 public:
  explicit MappingTable(MappingLimits limits) : limits_(limits) {}
  // Limits read again on reload: they judge the candidates from now on.
  void SetLimits(MappingLimits limits) { limits_ = limits; }

  // Whether local requesters' owners are known (the system tells): then a local mapping is taken
  // over only by a request whose owner is known and the same. Where they are not, the address
  // alone decides, as for any client.
  void SetLocalOwnersKnown(bool known) { local_owners_known_ = known; }

  // The server's control listeners, which no mapping may lead into.
  void SetControlEndpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    control_endpoints_ = std::move(endpoints);
  }

  // Judges a candidate (its id and forward name are not looked at). The cheap refusals come
  // first; the loop check, which may need the host's addresses, comes last.
  Admission Check(const Mapping& candidate, const HostAddressCheck& host_has) const;
  // Records an admitted mapping; a mapping it replaces must have been removed first.
  void Add(Mapping mapping);
  void Remove(std::uint64_t id);

  const Mapping* FindByPort(std::uint16_t mapped_port) const;
  const std::map<std::uint16_t, Mapping>& ByPort() const { return by_port_; }
  std::size_t Size() const { return by_port_.size(); }

 private:
  bool WouldLoop(const Mapping& candidate, const Mapping* replaced, const HostAddressCheck& host_has) const;

  MappingLimits limits_;
  bool local_owners_known_ = false;
  std::vector<asio::ip::tcp::endpoint> control_endpoints_;
  std::map<std::uint16_t, Mapping> by_port_;
};

}  // namespace vellbrook::server
