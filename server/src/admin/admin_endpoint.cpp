// Wiring of the admin endpoint to the server: what a status is made of, and what the DELETE of
// a mapping does (what a release by its client does, with its own reason in the log).
#include "admin/admin_endpoint.h"

#include <unistd.h>

#include <stdexcept>

#include "admin/status_page.h"
#include "common/log.h"

namespace vellbrook::server::admin {

ServerStatus StatusOf(const ServerSnapshot& snapshot) {
  ServerStatus status;
  for (const auto& [mapping, counters] : snapshot.mappings) {
    status.mappings.push_back({mapping.id, Unmapped(mapping.client).to_string(), mapping.local_port,
                               mapping.mapped_port, mapping.forward, mapping.since, counters.connections_open,
                               counters.connections_total, counters.bytes_to_client, counters.bytes_from_client});
  }
  const auto& totals = snapshot.totals;
  status.counters = {totals.control_connections, totals.relayed_connections, totals.bytes_to_client,
                     totals.bytes_from_client, totals.refusals};
  status.relay_thread_connections = snapshot.relay_thread_connections;
  return status;
}

AdminEndpoint::AdminEndpoint(asio::io_context& io, Server& server, const asio::ip::tcp::endpoint& where)
    : source_(
          io, [&server] { return StatusOf(server.Snapshot()); },
          [&server](std::uint16_t port, std::optional<std::uint32_t> requester) {
            // The settings of now: a reload may have changed who may.
            if (!server.Settings().admin_close_users.Allow(requester, geteuid())) {
              return StatusSource::CloseResult::kForbidden;
            }
            return server.CloseMapping(port, "closed by admin") ? StatusSource::CloseResult::kClosed
                                                                : StatusSource::CloseResult::kNotFound;
          }),
      http_(source_, kStatusPage) {
  if (!Unmapped(where.address()).is_loopback()) {
    Log(LogLevel::kWarning, "the admin endpoint ", FormatEndpoint(where.address(), where.port()),
        " is not on loopback: whoever reaches it can list every mapping");
  }
  const auto port = http_.Start(where.address().to_string(), where.port());
  bound_ = asio::ip::tcp::endpoint(where.address(), port);
  Log(LogLevel::kInfo, "admin endpoint on http://", FormatEndpoint(bound_.address(), bound_.port()), "/");
}

AdminEndpoint::~AdminEndpoint() { http_.Stop(); }

}  // namespace vellbrook::server::admin
