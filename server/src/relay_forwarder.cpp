// The relay forwarder and its per-mapping listeners.
#include "relay_forwarder.h"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "log.h"
#include "socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::use_awaitable;
using asio::ip::tcp;

// A fixed pause after a failed accept (for instance when out of descriptors), so the loop does not
// spin on an error that repeats at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

}  // namespace

// ---------------------------------------------------------------------------------------------
// RelayMapping

RelayMapping::RelayMapping(RelayShared& shared, const RelaySettings& settings,
                           const ForwardSpec& spec)
    : shared_(shared),
      settings_(settings),
      name_(spec.name),
      listen_(spec.bind, spec.mapped_port),
      target_(spec.target),
      acceptor_(shared.io) {}

std::string RelayMapping::Listen() {
  asio::error_code ec;
  // dual_stack is true, so a mapping bound to the IPv6 wildcard also takes IPv4 visitors.
  OpenListener(acceptor_, listen_, /*dual_stack=*/true, ec);
  if (ec == asio::error::address_in_use) return "port in use";
  if (ec == asio::error::access_denied) return "port not allowed";
  if (ec) return "cannot listen on the port (" + ec.message() + ")";
  // An empty string means the mapping is listening; anything else is the refusal given to the
  // requester.
  return {};
}

// `self` keeps the mapping alive while the coroutine is suspended, even after the forwarder has
// dropped its own reference.
asio::awaitable<void> RelayMapping::AcceptRelays(std::shared_ptr<RelayMapping> self) {
  for (;;) {
    Relay::Socket inbound(shared_.io);
    tcp::endpoint from;
    asio::error_code ec;
    co_await acceptor_.async_accept(inbound, from, asio::redirect_error(use_awaitable, ec));
    // Close() closes the acceptor, which ends the pending accept with an error; closed_ is checked
    // first so that error is neither logged nor retried.
    if (closed_) co_return;
    if (ec) {
      Log(LogLevel::kWarning, name_, ": accept failed: ", ec.message());
      asio::steady_timer pause(shared_.io, kAcceptBackoff);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (closed_) co_return;
      continue;
    }
    // A visitor whose address and socket match one of this process's own outbound legs would make
    // a mapping relay into itself.
    if (shared_.legs.Contains(from, inbound)) {
      Log(LogLevel::kError, name_, ": refused a connection from one of its own relays (loop)");
      continue;
    }
    // Only relays open now count toward the limit; refused connections do not add to accepted_.
    if (relays_.size() >= settings_.max_connections_per_mapping) {
      Log(LogLevel::kWarning, name_, ": refused a connection from ",
          FormatEndpoint(from.address(), from.port()), ": too many connections");
      continue;
    }
    ++accepted_;
    auto relay = std::make_shared<Relay>(shared_, self, std::move(inbound), from);
    // The Relay gets its own shared_ptr for Run, so it stays alive detached from this loop.
    asio::co_spawn(shared_.io.get_executor(), relay->Run(relay), asio::detached);
  }
}

void RelayMapping::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  // Walks a copy so that relays_ may change while its relays close.
  for (Relay* relay : std::vector<Relay*>(relays_.begin(), relays_.end())) relay->Close();
}

// Folds the ended relay's bytes into the running totals, so Counters() keeps counting them after
// the relay is gone.
void RelayMapping::RelayEnded(Relay* relay) {
  relays_.erase(relay);
  ended_to_target_ += relay->ToTarget();
  ended_to_visitor_ += relay->ToVisitor();
}

// Totals are the ended relays plus those open now: e.g. 1000 bytes ended plus live relays at 200
// and 300 gives 1500. Bytes toward the target are reported as bytes to the client, since the
// target is the client's endpoint.
MappingCounters RelayMapping::Counters() const {
  MappingCounters counters;
  counters.connections_open = relays_.size();
  counters.connections_total = accepted_;
  std::uint64_t to_target = ended_to_target_;
  std::uint64_t to_visitor = ended_to_visitor_;
  for (const Relay* relay : relays_) {
    to_target += relay->ToTarget();
    to_visitor += relay->ToVisitor();
  }
  counters.bytes_to_client = to_target;
  counters.bytes_from_client = to_visitor;
  return counters;
}

// ---------------------------------------------------------------------------------------------
// RelayForwarder

RelayForwarder::RelayForwarder(asio::io_context& io, RelaySettings settings)
    : shared_(io), settings_(settings) {}

RelayForwarder::~RelayForwarder() { Stop(); }

std::string RelayForwarder::Open(const ForwardSpec& spec) {
  auto mapping = std::make_shared<RelayMapping>(shared_, settings_, spec);
  // A mapping that cannot listen is dropped here and never registered.
  if (auto refusal = mapping->Listen(); !refusal.empty()) return refusal;
  asio::co_spawn(shared_.io, mapping->AcceptRelays(mapping), asio::detached);
  mappings_[spec.id] = std::move(mapping);
  return {};
}

// Closing first stops accepting and ends its relays; erasing then drops the forwarder's reference,
// and the coroutines' own references keep it alive until they return.
void RelayForwarder::Close(std::uint64_t id) {
  auto it = mappings_.find(id);
  if (it == mappings_.end()) return;
  it->second->Close();
  mappings_.erase(it);
}

MappingCounters RelayForwarder::Counters(std::uint64_t id) const {
  auto it = mappings_.find(id);
  // An unknown id gives zeroed counters.
  return it == mappings_.end() ? MappingCounters{} : it->second->Counters();
}

bool RelayForwarder::IsOwnConnection(const tcp::socket& accepted, const tcp::endpoint& peer) const {
  return shared_.legs.Contains(peer, accepted);
}

void RelayForwarder::Stop() {
  for (auto& [id, mapping] : mappings_) mapping->Close();
  mappings_.clear();
}

}  // namespace vellbrook::server
