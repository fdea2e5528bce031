// The server: listeners, sessions, admission through the mapping table, and the forwarder.
#include "server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/accept_backoff.h"
#include "common/log.h"
#include "config/options.h"
#include "forward/forward_mode.h"
#include "platform/peer_user.h"
#include "platform/socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Copies the limits the mapping table enforces out of the settings; Reconfigure calls it again
// with new settings.
MappingLimits LimitsOf(const Config& config) {
  return {.ports_low = config.ports_low,
          .ports_high = config.ports_high,
          .max_mappings = config.max_mappings,
          .max_mappings_per_client = config.max_mappings_per_client,
          .client_prefix_v6 = config.ipv6_prefix};
}

PendingLimits PendingLimitsOf(const Config& config) { return {config.max_pending, config.max_pending_per_source}; }

}  // namespace

// The member initialisers read config_, not `config`, which has already been moved from; config_
// is declared before table_ and pending_, so it is ready when they are built.
Server::Server(asio::io_context& io, Config config, std::unique_ptr<Forwarder> forwarder)
    : io_(io),
      config_(std::move(config)),
      forwarder_(std::move(forwarder)),
      table_(LimitsOf(config_)),
      random_(std::random_device{}()),
      pending_(PendingLimitsOf(config_), [this] { return std::uniform_real_distribution<double>(0, 1)(random_); }),
      repeated_log_flush_(io) {
  table_.SetLocalOwnersKnown(kPeerUsersKnown);
}

Server::~Server() = default;

void Server::Start() {
#ifndef _WIN32
  // A write (or splice) into a connection its peer has reset must fail with EPIPE, not kill
  // the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Only the built-in default listeners may be skipped on failure; an address given in the
  // configuration either listens or stops Start with an exception.
  const bool defaults = config_.listen.empty();
  std::vector<tcp::endpoint> wanted = config_.listen;
  if (defaults) {
    wanted = DefaultControlEndpoints();
  }
  for (const auto& endpoint : wanted) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    asio::error_code ec;
    // dual_stack is false: each control endpoint listens only on its own address family.
    OpenListener(*acceptor, endpoint, /*dual_stack=*/false, ec);
    const std::string where = FormatEndpoint(endpoint.address(), endpoint.port());
    if (ec) {
      // The default [::] listener is given up only on a host without IPv6.
      if (defaults && endpoint.address().is_v6() && MeansNoIpv6(ec)) {
        Log(LogLevel::kWarning, "no IPv6 here, not listening on ", where, ": ", ec.message());
        continue;
      }
      throw std::system_error(ec, "cannot listen on " + where);
    }
    // The bound endpoint carries the real port when port 0 was asked for.
    const auto bound = acceptor->local_endpoint();
    control_endpoints_.push_back(bound);
    Log(LogLevel::kInfo, "listening on ", FormatEndpoint(bound.address(), bound.port()));
    control_acceptors_.push_back(std::move(acceptor));
  }
  // own_listeners_ may already hold the admin endpoint from AddOwnListener, so the control
  // endpoints are appended, not assigned, before the table is told which endpoints no mapping may
  // target.
  own_listeners_.insert(own_listeners_.end(), control_endpoints_.begin(), control_endpoints_.end());
  table_.SetControlEndpoints(own_listeners_);
  // Accept loops start only once every listener has opened, so a throw above leaves none of them
  // accepting.
  for (auto& acceptor : control_acceptors_) {
    asio::co_spawn(io_, AcceptControl(*acceptor), asio::detached);
  }
  Log(LogLevel::kInfo, "forwarding by ", forwarder_->Name());
  WarnAboutUntellableAdminUsers();
  ArmRepeatedLogFlush();
}

// The timer re-arms itself each kRepeatWindow; Stop cancels it, and the resulting error or
// stopping_ ends the chain.
void Server::ArmRepeatedLogFlush() {
  repeated_log_flush_.expires_after(kRepeatWindow);
  repeated_log_flush_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopping_) return;
    FlushRepeatedLogs();
    ArmRepeatedLogFlush();
  });
}

std::vector<tcp::endpoint> Server::ControlEndpoints() const { return control_endpoints_; }

void Server::AddOwnListener(const tcp::endpoint& endpoint) {
  own_listeners_.push_back(endpoint);
  table_.SetControlEndpoints(own_listeners_);
}

// Order matters: listeners close first so no session starts during shutdown; the mapping count is
// read before sessions close and take their mappings out of the table; the forwarder stops last,
// after each session has read its counters in SessionClosed.
void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  asio::error_code ignored;
  for (auto& acceptor : control_acceptors_) acceptor->close(ignored);
  repeated_log_flush_.cancel();
  FlushRepeatedLogs();
  const std::size_t mappings = table_.Size();
  // Closing a session removes it from sessions_, so walk a copy.
  std::vector<std::shared_ptr<ControlSession>> sessions;
  for (const auto& [id, session] : sessions_) sessions.push_back(session);
  for (const auto& session : sessions) session->Close("server stopping");
  forwarder_->Stop();
  Log(LogLevel::kInfo, "stopped, ", mappings, " mappings closed");
}

// Totals start from ended_, which holds only finished mappings, and add each live mapping once; an
// unknown byte count adds 0. Forwarder refusals go into the copy, so ended_ is not changed.
ServerSnapshot Server::Snapshot() const {
  ServerSnapshot snapshot;
  snapshot.forward = forwarder_->Name();
  snapshot.totals = ended_;
  for (const auto& [port, mapping] : table_.ByPort()) {
    const auto counters = forwarder_->Counters(mapping.id);
    snapshot.mappings.push_back({mapping, counters});
    snapshot.totals.relayed_connections += counters.connections_total;
    snapshot.totals.bytes_to_client += counters.bytes_to_client.value_or(0);
    snapshot.totals.bytes_from_client += counters.bytes_from_client.value_or(0);
  }
  for (const auto& [reason, count] : forwarder_->VisitorRefusals()) {
    snapshot.totals.refusals[reason] += count;
  }
  snapshot.relay_thread_connections = forwarder_->RelayThreadConnections();
  return snapshot;
}

void Server::WarnAboutUntellableAdminUsers() const {
  if (!config_.admin || !kPeerUsersKnown) return;
  const auto& closers = config_.admin_close_users;
  for (std::size_t i = 0; i < closers.users.size(); ++i) {
    const auto user = closers.users[i];
    // User 0 is skipped: it is not checked for being tellable.
    if (user == 0 || UserTellable(user)) continue;
    Log(LogLevel::kWarning, "admin-close-users: ", closers.names[i],
        " is not mapped in this process's user namespace (systemd's PrivateUsers=yes?), so it cannot be told from "
        "other users and will not end mappings");
  }
}

void Server::Reconfigure(Config next) {
  // The option table says which settings only a restart changes: they keep their values.
  for (const auto& option : Options()) {
    if (option.reload != Reload::kRestart) continue;
    const auto running = option.show(config_);
    if (option.show(next) != running) {
      Log(LogLevel::kWarning, "reload: ", option.name, " changed; that needs a restart, it stays as it is");
    }
    option.apply(next, running);
  }
  // Compared before `next` is moved into config_.
  const bool keepalive_changed = next.keepalive != config_.keepalive;
  config_ = std::move(next);  // control sessions read it by reference
  SetLogLevel(config_.log_level);
  WarnAboutUntellableAdminUsers();
  table_.SetLimits(LimitsOf(config_));
  pending_.SetLimits(PendingLimitsOf(config_));
  forwarder_->SetSettings(ForwardSettingsOf(config_));
  // Mappings to end are gathered first and closed afterwards, because closing one takes it out of
  // the table being walked.
  std::vector<std::pair<std::uint16_t, std::string>> ending;
  for (const auto& [port, mapping] : table_.ByPort()) {
    if (!Allowed(mapping.client)) {
      ending.emplace_back(port, "client no longer allowed after reload");
    } else if (port < config_.ports_low || port > config_.ports_high) {
      ending.emplace_back(port, "port no longer allowed after reload");
    } else if (mapping.local && !config_.expose_loopback && !mapping.listen_address.is_loopback()) {
      // A local user's mapping that expose-loopback published: no longer wanted beyond loopback.
      ending.emplace_back(port, "loopback no longer exposed after reload");
    }
  }
  for (const auto& [port, reason] : ending) CloseMapping(port, reason);
  if (keepalive_changed) {
    // Only when the keepalive setting changed is every session told to apply it again.
    for (const auto& [id, session] : sessions_) session->RefreshKeepalive();
  }
  Log(LogLevel::kInfo, "reload: settings applied, ", table_.Size(), " mappings kept, ", ending.size(), " ended");
}

// Mappings and sessions share ids (Admit gives the mapping its session's id), so the mapping's id
// finds the session that owns it; false when either is missing.
bool Server::CloseMapping(std::uint16_t mapped_port, std::string_view reason) {
  const Mapping* mapping = table_.FindByPort(mapped_port);
  if (!mapping) return false;
  auto it = sessions_.find(mapping->id);
  if (it == sessions_.end()) return false;
  // The copied shared_ptr keeps the session alive while Close removes it from sessions_.
  auto session = it->second;  // Close removes it from sessions_
  session->Close(reason);
  return true;
}

awaitable<void> Server::AcceptControl(tcp::acceptor& acceptor) {
  // backoff.Next() gives the pause after each failed accept, and Reset() after a success starts it
  // over.
  AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(io_);
    tcp::endpoint from;
    asio::error_code ec;
    co_await acceptor.async_accept(socket, from, asio::redirect_error(use_awaitable, ec));
    if (stopping_) co_return;
    if (ec) {
      // The first argument is the key by which repeated lines are grouped; the rest is the
      // message.
      LogRepeated(LogLevel::kWarning, "accept failed: " + ec.message(), "accept failed: ", ec.message());
      asio::steady_timer pause(io_, backoff.Next());
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopping_) co_return;
      continue;
    }
    backoff.Reset();
    if (forwarder_->IsOwnConnection(socket, from)) {
      LogRepeated(LogLevel::kError, "control loop", "refused a control connection from one of its own relays (loop)");
      continue;
    }
    // Counts every connection past the loop check, those refused below included.
    ++ended_.control_connections;
    const auto id = next_session_id_++;
    const auto source = Unmapped(from.address());
    // Refused clients are told so and closed before they can hold anything.
    if (!Allowed(source)) {
      TurnAway(socket, source, id);
      continue;
    }
    // The session id is also the pending slot's id, so Admit or SessionClosed can release it
    // later.
    if (!TakePendingSlot(id, source)) continue;  // closes the socket
    auto session = std::make_shared<ControlSession>(static_cast<Owner&>(*this), config_, std::move(socket), id);
    sessions_.emplace(id, session);
    asio::co_spawn(io_, session->Run(session), asio::detached);
  }
}

bool Server::TakePendingSlot(std::uint64_t id, const asio::ip::address& source) {
  const auto key = QuotaKey(source, config_.ipv6_prefix);
  // Take returns null when a slot was given, otherwise the reason, which is logged and counted
  // under that name.
  const char* refusal = pending_.Take(id, key);
  if (!refusal) return true;
  LogRepeated(LogLevel::kWarning, std::string("dropped: ") + refusal + " " + key.to_string(),
              "dropped a control connection from ", source.to_string(), ": ", refusal);
  ++ended_.refusals[refusal];
  return false;
}

// Runs inline in the accept loop without waiting: the socket is switched to non-blocking, and
// every error is left in `ec`, ignored but for ending the reads.
void Server::TurnAway(tcp::socket& socket, const asio::ip::address& source, std::uint64_t id) {
  constexpr std::string_view kReason = "client not allowed";
  // The same line a refused session logs, which fail2ban's filter reads.
  LogRepeated(LogLevel::kWarning,
              "refused (" + std::string(kReason) + ") " + AddressBlock(source, config_.ipv6_prefix).to_string(),
              "client ", id, " (", source.to_string(), "): refused: ", kReason);
  Refused(kReason);
  // A fresh connection's send buffer is empty, so the line fits without waiting. What the
  // client sent already is read first: closing with unread input would reset the connection
  // and could discard the reply.
  asio::error_code ec;
  socket.non_blocking(true, ec);
  const std::string reply = "ERROR " + std::string(kReason) + "\n";
  socket.send(asio::buffer(reply), 0, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 256> scratch;
  // Reads at most four times 256 bytes of what the client sent, stopping at the first error,
  // would_block included: e.g. 300 bytes waiting take two reads, and the third ends the loop.
  for (int i = 0; i < 4; ++i) {
    socket.receive(asio::buffer(scratch), 0, ec);
    if (ec) break;
  }
  socket.close(ec);
}

bool Server::Allowed(const asio::ip::address& client) const {
  // An empty allow list admits no one.
  return std::any_of(config_.allow.begin(), config_.allow.end(),
                     [&](const Cidr& block) { return block.Contains(client); });
}

asio::ip::address Server::ListenAddressFor(const asio::ip::address& client, bool local) const {
  // A local user (on loopback or on one of the host's own addresses); its mapping stays on
  // loopback unless the admin says otherwise, or it could publish a service that trusts
  // loopback visitors.
  if (local && !config_.expose_loopback) {
    if (client.is_v4()) return asio::ip::address_v4::loopback();
    return asio::ip::address_v6::loopback();
  }
  return config_.map_bind;
}

std::string Server::Admit(ControlSession& session) {
  // Checked again here: a reload may have taken the client off the allow list while its request
  // was on the way.
  if (!Allowed(session.Peer())) return "client not allowed";
  const auto& request = session.Request();
  // The host's interface addresses, read at most once for this request.
  std::optional<std::vector<asio::ip::address>> host_addresses;
  // The interface list is read only on first use, so a loopback client never reads it (the ||
  // below stops early), and the table's Check reuses the same cached list.
  auto host_has = [&](const asio::ip::address& address) {
    if (!host_addresses) host_addresses = LocalAddresses();
    return std::any_of(host_addresses->begin(), host_addresses->end(),
                       [&](const asio::ip::address& a) { return Unmapped(a) == address; });
  };
  Mapping candidate;
  candidate.id = session.Id();
  candidate.client = session.Peer();
  candidate.server_address = session.LocalAddress();
  candidate.local_port = request.local_port;
  candidate.mapped_port = request.mapped_port;
  candidate.local = candidate.client.is_loopback() || candidate.client == candidate.server_address ||
                    host_has(candidate.client);
  candidate.listen_address = ListenAddressFor(candidate.client, candidate.local);
  // An owner is recorded only for a local requester.
  if (candidate.local) candidate.owner = session.ClientUser();
  candidate.forward = forwarder_->Name();

  const Admission admission = table_.Check(candidate, host_has);
  if (!admission.refusal.empty()) return admission.refusal;
  // A request that replaces an earlier mapping from the same address closes the older session
  // before the new mapping is opened.
  if (admission.replaces) {
    if (auto it = sessions_.find(*admission.replaces); it != sessions_.end()) {
      auto replaced = it->second;
      replaced->Close("replaced by a new request from the same address");
    }
  }

  ForwardSpec spec;
  spec.id = candidate.id;
  spec.name = session.Name();
  spec.mapped_port = candidate.mapped_port;
  spec.target = tcp::endpoint(candidate.client, candidate.local_port);
  spec.bind = candidate.listen_address;
  spec.target_on_this_host = candidate.local;
  // Nothing is added to the table until the forwarder is listening; a refusal from it leaves the
  // table as it was.
  if (auto refusal = forwarder_->Open(spec); !refusal.empty()) return refusal;
  candidate.since = std::chrono::system_clock::now();
  table_.Add(std::move(candidate));
  // A session with a mapping no longer holds a pending slot.
  pending_.Release(session.Id());
  return {};
}

void Server::Refused(std::string_view reason) { ++ended_.refusals[std::string(reason)]; }

// Counters are read before the forwarder closes the mapping, since afterwards the forwarder knows
// no such id and would report zeros.
void Server::SessionClosed(ControlSession& session, std::string_view why) {
  if (session.Mapped()) {
    const MappingCounters counters = forwarder_->Counters(session.Id());
    ended_.relayed_connections += counters.connections_total;
    ended_.bytes_to_client += counters.bytes_to_client.value_or(0);
    ended_.bytes_from_client += counters.bytes_from_client.value_or(0);
    forwarder_->Close(session.Id());
    table_.Remove(session.Id());
    Log(LogLevel::kInfo, session.Name(), ": mapping closed (", why, "), ", counters.connections_total, " connections, ",
        counters.bytes_to_client ? std::to_string(*counters.bytes_to_client) : "?", " bytes in, ",
        counters.bytes_from_client ? std::to_string(*counters.bytes_from_client) : "?", " bytes back");
  } else {
    Log(LogLevel::kDebug, session.Name(), ": closed (", why, ")");
  }
  // Released for every session, mapped or not; erasing it from sessions_ comes last.
  pending_.Release(session.Id());
  sessions_.erase(session.Id());
}

}  // namespace vellbrook::server
