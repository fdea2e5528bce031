// How a mapped port's traffic reaches the client: one small interface, so that the control
// session and the mapping table never depend on the way traffic moves (relayed in this
// process, or forwarded by the kernel). Everything runs on the server's io thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "control/mapping_table.h"

namespace vellbrook::server {

struct ForwardSpec {
  std::uint64_t id = 0;                  // the mapping's id, also the key of Close/Counters
  std::string name;                      // how log lines name the mapping
  std::uint16_t mapped_port = 0;
  asio::ip::tcp::endpoint target;        // the client's address and local port
  asio::ip::address bind;                // where the mapped port takes connections
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;

  // "relay", "nat": shown in logs and in the mapping's status.
  virtual const char* Name() const = 0;
  // Starts forwarding. Returns an empty string, or the refusal reason for the client, such as
  // "port in use" or "cannot map the port (<reason>)"; a refusal leaves nothing behind.
  virtual std::string Open(const ForwardSpec& spec) = 0;
  // Ends the mapping and every connection through it at once. Unknown ids are ignored.
  virtual void Close(std::uint64_t id) = 0;
  virtual MappingCounters Counters(std::uint64_t id) const = 0;
  // Visitors turned away since the start, by reason.
  virtual std::map<std::string, std::uint64_t> VisitorRefusals() const { return {}; }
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
