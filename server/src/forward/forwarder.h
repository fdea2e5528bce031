// How a mapped port's traffic reaches the client: one small interface, so that the control
// session and the mapping table never depend on the way traffic moves (relayed in this
// process, or forwarded by the kernel). Everything runs on the server's io thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "common/limits.h"
#include "config/config.h"

namespace vellbrook::server {

// What a forwarder counts for one mapping. "Client" is the requester, whose service at
// `local_port` receives the visitors' connections.
struct MappingCounters {
  std::uint64_t connections_open = 0;
  std::uint64_t connections_total = 0;
  // nullopt where the forwarder cannot count bytes (kernel forwarding).
  std::optional<std::uint64_t> bytes_to_client;    // from visitors to the client's service
  std::optional<std::uint64_t> bytes_from_client;  // from the service back to visitors
};

// The limits and timing of the connections a forwarder carries itself, taken from the config
// (whose defaults they have nowhere else). Read again on reload.
struct ForwardSettings {
  std::size_t max_connections_per_mapping = 0;
  std::size_t max_connections_per_visitor = 0;
  unsigned ipv6_prefix = 0;             // visitors count by this block
  std::chrono::seconds keepalive{};     // on both legs
  std::chrono::seconds idle_timeout{};  // 0: never
  unsigned relay_threads = 1;           // threads that move relayed data (read at the start)
  // Linux: the kernel pipes each relay thread may hold (read at the start; tests take fewer, so
  // that directions move their data through buffers).
  std::size_t relay_pipes_per_thread = kRelayPipesPerThreadMax;
  ProxyProtocol proxy_protocol;  // relayed connections that start with a PROXY header
};

struct ForwardSpec {
  std::uint64_t id = 0;  // the mapping's id, also the key of Close/Counters
  std::string name;      // how log lines name the mapping
  std::uint16_t mapped_port = 0;
  asio::ip::tcp::endpoint target;  // the client's address and local port
  asio::ip::address bind;          // where the mapped port takes connections
  // The target is one of this host's addresses, so a connection to it can come back into a
  // listener of ours.
  bool target_on_this_host = false;
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;

  // "relay", "nat": shown in logs and in the mapping's status.
  virtual const char* Name() const = 0;
  // Settings read again on reload: they judge the connections that arrive from now on, for
  // every mapping, open or to come.
  virtual void SetSettings(const ForwardSettings& settings) = 0;
  // Starts forwarding. Returns an empty string, or the refusal reason for the client, such as
  // "port in use" or "cannot map the port (<reason>)"; a refusal leaves nothing behind.
  virtual std::string Open(const ForwardSpec& spec) = 0;
  // Ends the mapping and every connection through it at once. Unknown ids are ignored.
  virtual void Close(std::uint64_t id) = 0;
  virtual MappingCounters Counters(std::uint64_t id) const = 0;
  // Visitors turned away since the start, by reason.
  virtual std::map<std::string, std::uint64_t> VisitorRefusals() const { return {}; }
  // Relayed connections open on each relay thread, in the threads' order (none without relay
  // threads): how evenly the kernel spreads them.
  virtual std::vector<std::size_t> RelayThreadConnections() const { return {}; }
  // Whether a connection accepted on a control port comes from this forwarder's own outbound
  // side (a loop the admission rules did not foresee).
  virtual bool IsOwnConnection(const asio::ip::tcp::socket& /*accepted*/,
                               const asio::ip::tcp::endpoint& /*peer*/) const {
    return false;
  }
  // At shutdown, once every mapping was closed: let go of whatever is left.
  virtual void Stop() = 0;
};

}  // namespace vellbrook::server
