// The admin endpoint of a running server: the HTTP server, asking the relaying server for its
// state on the io thread. Declare it after the io_context and the Server, so that it stops
// before either goes away.
#pragma once

#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "admin/admin_server.h"
#include "admin/io_status_source.h"
#include "server.h"

namespace vellbrook::server::admin {

// The admin view of a snapshot: addresses as text, totals with the refusals of both kinds.
ServerStatus StatusOf(const ServerSnapshot& snapshot);

class AdminEndpoint {
 public:
  // Starts serving on `where` (port 0: one the kernel picks); throws std::runtime_error when
  // it cannot listen there. Warns when the address is not a loopback one.
  AdminEndpoint(asio::io_context& io, Server& server, const asio::ip::tcp::endpoint& where);
  ~AdminEndpoint();
  const asio::ip::tcp::endpoint& Bound() const { return bound_; }

 private:
  IoStatusSource source_;
  AdminServer http_;
  asio::ip::tcp::endpoint bound_;
};

}  // namespace vellbrook::server::admin
