// The mapping server: control listeners, one control session per connection, the mapping
// table that admits requests, and the forwarder that moves each mapping's traffic. Everything
// here runs on the one thread that runs the server's io_context, so nothing here takes a lock;
// the relay threads only move the data of connections already admitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "config/config.h"
#include "control/control_session.h"
#include "control/mapping_table.h"
#include "control/pending_admission.h"
#include "forward/forwarder.h"

namespace vellbrook::server {

struct MappingSnapshot {
  Mapping mapping;
  MappingCounters counters;
};

// Counts since the server started, ended mappings included.
struct ServerTotals {
  std::uint64_t control_connections = 0;  // accepted
  std::uint64_t relayed_connections = 0;  // visitors accepted on mapped ports
  std::uint64_t bytes_to_client = 0;      // what the forwarder could count
  std::uint64_t bytes_from_client = 0;
  std::map<std::string, std::uint64_t> refusals;  // requests and visitors, by reason
};

// The server's state at one moment, as plain values (taken on the io thread).
struct ServerSnapshot {
  std::string forward;                    // the forwarder's name
  std::vector<MappingSnapshot> mappings;  // by mapped port
  ServerTotals totals;
  std::vector<std::size_t> relay_thread_connections;  // open, per relay thread
};

class Server : private ControlSession::Owner {
 public:
  // `forwarder` comes from MakeForwarder (forward/forward_mode.h).
  Server(asio::io_context& io, Config config, std::unique_ptr<Forwarder> forwarder);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the control listeners and starts accepting. Throws std::system_error when a listener
  // given with --listen cannot be opened.
  void Start();
  // The bound control addresses (with the real port when port 0 was asked for).
  std::vector<asio::ip::tcp::endpoint> ControlEndpoints() const;
  // Closes the listeners and every mapping with its connections; io_context::run() returns
  // once everything has wound down. Idempotent.
  void Stop();

  // Io thread only (post to it from elsewhere).
  ServerSnapshot Snapshot() const;
  // Takes settings read again (SIGHUP). Those the option table marks as needing a restart
  // (listeners, admin endpoint, forwarding) stay as they are, logged when they differ; every
  // other setting applies from now on, and a mapping the new allow list or port range no
  // longer admits ends with its reason logged.
  void Reconfigure(Config next);

  // The settings in force (io thread only).
  const Config& Settings() const { return config_; }
  // Ends the mapping of `mapped_port`, logging `reason` as the cause; false when there is none.
  bool CloseMapping(std::uint16_t mapped_port, std::string_view reason);
  // Another listener of this process (the admin endpoint): no mapping may lead into it.
  void AddOwnListener(const asio::ip::tcp::endpoint& endpoint);

 private:
  asio::awaitable<void> AcceptControl(asio::ip::tcp::acceptor& acceptor);

  // ControlSession::Owner
  bool Allowed(const asio::ip::address& client) const override;
  std::string Admit(ControlSession& session) override;
  void Refused(std::string_view reason) override;
  void SessionClosed(ControlSession& session, std::string_view why) override;

  // Where a mapping asked for by `client` listens (`local`: the requester is this host).
  asio::ip::address ListenAddressFor(const asio::ip::address& client, bool local) const;
  // Whether a new control connection from `source` may take a pending slot; logs a drop.
  bool TakePendingSlot(std::uint64_t id, const asio::ip::address& source);
  // Sends a client outside the allow list its reply and closes it at once: it takes no
  // pending slot and no session.
  void TurnAway(asio::ip::tcp::socket& socket, const asio::ip::address& source, std::uint64_t id);
  void ArmRepeatedLogFlush();
  // Warns about users admin-close-users names that this process cannot tell apart.
  void WarnAboutUntellableAdminUsers() const;

  asio::io_context& io_;
  Config config_;
  std::unique_ptr<Forwarder> forwarder_;
  MappingTable table_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> control_acceptors_;
  std::vector<asio::ip::tcp::endpoint> control_endpoints_;
  std::map<std::uint64_t, std::shared_ptr<ControlSession>> sessions_;  // by id
  std::vector<asio::ip::tcp::endpoint> own_listeners_;                 // the control ones and the admin endpoint
  std::minstd_rand random_;
  PendingAdmission pending_;  // sessions without a mapping yet
  asio::steady_timer repeated_log_flush_;
  std::uint64_t next_session_id_ = 1;
  // Totals of what has ended; Snapshot() adds the mappings in place.
  ServerTotals ended_;
};

}  // namespace vellbrook::server
