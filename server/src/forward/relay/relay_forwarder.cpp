// The relay forwarder and its per-mapping listeners.
#include "forward/relay/relay_forwarder.h"

#include <algorithm>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/accept_backoff.h"
#include "common/address.h"
#include "common/log.h"
#include "common/visitor_log.h"
#include "platform/socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::use_awaitable;
using asio::ip::tcp;

// How often idle relays are looked for: a tenth of the limit, within these bounds.
constexpr auto kIdleSweepShortest = std::chrono::milliseconds(100);
constexpr auto kIdleSweepLongest = std::chrono::milliseconds(60'000);

}  // namespace

// ---------------------------------------------------------------------------------------------
// RelayMapping

RelayMapping::RelayMapping(RelayShared& shared, const RelaySettings& settings, const ForwardSpec& spec)
    : shared_(shared),
      settings_(settings),
      name_(spec.name),
      listen_(spec.bind, spec.mapped_port),
      target_(spec.target),
      acceptor_(shared.io) {}

std::string RelayMapping::Listen() {
  asio::error_code ec;
  OpenListener(acceptor_, listen_, /*dual_stack=*/true, ec);
  if (ec == asio::error::address_in_use) return "port in use";
  if (ec == asio::error::access_denied) return "port not allowed";
  if (ec) return "cannot listen on the port (" + ec.message() + ")";
  // Set once here, these hold for every accepted connection.
  acceptor_.set_option(tcp::no_delay(true), ec);
  EnableKeepalive(acceptor_.native_handle(), settings_.keepalive);
  return {};
}

asio::awaitable<void> RelayMapping::AcceptRelays(std::shared_ptr<RelayMapping> self) {
  AcceptBackoff backoff;
  for (;;) {
    RelayWorker& worker = shared_.NextWorker();
    Relay::Socket inbound(worker.io);
    tcp::endpoint from;
    asio::error_code ec;
    co_await acceptor_.async_accept(inbound, from, asio::redirect_error(use_awaitable, ec));
    if (Closed()) co_return;
    if (ec) {
      LogRepeated(LogLevel::kWarning, name_ + ": accept failed: " + ec.message(), name_,
                  ": accept failed: ", ec.message());
      asio::steady_timer pause(shared_.io, backoff.Next());
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (Closed()) co_return;
      continue;
    }
    backoff.Reset();
    if (shared_.legs.Contains(from, inbound)) {
      // Our own connection: not a visitor to report (nor one for fail2ban to ban).
      LogRepeated(LogLevel::kError, name_ + ": loop", name_,
                  ": refused a connection from one of its own relays (loop)");
      ++shared_.visitor_refusals["loop"];
      continue;
    }
    const auto visitor = AddressBlock(from.address(), settings_.ipv6_prefix);
    const char* full = nullptr;
    if (relays_.size() >= settings_.max_connections_per_mapping) {
      full = "too many connections";
    } else if (per_visitor_[visitor] >= settings_.max_connections_per_visitor) {
      full = "too many connections from this visitor";
    }
    if (full) {
      if (per_visitor_[visitor] == 0) per_visitor_.erase(visitor);
      Refuse(from, visitor, full);
      continue;
    }
    ++per_visitor_[visitor];
    LogVisitorAccepted(from, MappedPort(), target_);
    RelayStart start;
    start.id = ++accepted_;
    start.from = from;
    start.keepalive = settings_.keepalive;
    start.proxy_header = settings_.proxy_protocol.VersionFor(target_.port());
    auto relay = std::make_shared<Relay>(worker, shared_.legs, self, std::move(inbound), start);
    relays_.emplace(start.id, Admitted{relay, visitor});
    asio::co_spawn(worker.io, relay->Run(relay), asio::detached);
  }
}

void RelayMapping::Refuse(const tcp::endpoint& visitor, const asio::ip::address& block, const std::string& reason) {
  // Anyone can cause these: a few per visitor block and reason get through every 10 s.
  LogVisitorRefused(visitor, MappedPort(), reason, name_ + ": " + reason + " " + block.to_string());
  ++shared_.visitor_refusals[reason];
}

void RelayMapping::Close() {
  if (Closed()) return;
  closed_.store(true, std::memory_order_release);
  asio::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& relay : LiveRelays()) relay->CloseFromAnyThread();
}

std::vector<std::shared_ptr<Relay>> RelayMapping::LiveRelays() const {
  // A relay that ends meanwhile on its own thread is only heard of later, by a post to this
  // thread, so relays_ does not change while this walks it.
  std::vector<std::shared_ptr<Relay>> live;
  live.reserve(relays_.size());
  for (const auto& [id, admitted] : relays_) {
    if (auto relay = admitted.relay.lock()) live.push_back(std::move(relay));
  }
  return live;
}

void RelayMapping::RelayEnded(const Relay& relay) {
  // Always by a post, even from this thread: the relay may be ending inside a walk over
  // relays_ (when that walk held the last reference to it).
  asio::post(shared_.io,
             [weak = weak_from_this(), id = relay.Id(), to_target = relay.ToTarget(), to_visitor = relay.ToVisitor()] {
               if (auto mapping = weak.lock()) mapping->Ended(id, to_target, to_visitor);
             });
}

void RelayMapping::Ended(std::uint64_t id, std::uint64_t to_target, std::uint64_t to_visitor) {
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  // The block it was counted under, whatever ipv6-prefix says now.
  if (auto visitor = per_visitor_.find(it->second.block); visitor != per_visitor_.end() && --visitor->second == 0) {
    per_visitor_.erase(visitor);
  }
  relays_.erase(it);
  ended_to_target_ += to_target;
  ended_to_visitor_ += to_visitor;
}

void RelayMapping::CloseIdle(std::chrono::steady_clock::time_point now, std::chrono::seconds limit) {
  for (const auto& relay : LiveRelays()) {
    if (!relay->IdleFor(now, limit)) continue;
    Log(LogLevel::kDebug, name_, ": relay from ", FormatEndpoint(relay->From().address(), relay->From().port()),
        " idle for ", limit.count(), " s, closed");
    relay->CloseFromAnyThread();
  }
}

MappingCounters RelayMapping::Counters() const {
  MappingCounters counters;
  counters.connections_open = relays_.size();
  counters.connections_total = accepted_;
  std::uint64_t to_target = ended_to_target_;
  std::uint64_t to_visitor = ended_to_visitor_;
  for (const auto& relay : LiveRelays()) {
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
    : shared_(io), settings_(settings), idle_sweep_(io) {
  shared_.workers.push_back(std::make_unique<RelayWorker>(io));
  for (unsigned i = 1; i < std::max(1u, settings_.relay_threads); ++i) {
    auto& context = *thread_io_.emplace_back(std::make_unique<asio::io_context>(1));
    thread_work_.push_back(asio::make_work_guard(context));
    shared_.workers.push_back(std::make_unique<RelayWorker>(context));
    threads_.emplace_back([&context] { context.run(); });
  }
}

RelayForwarder::~RelayForwarder() {
  Stop();
  JoinThreads();
}

void RelayForwarder::JoinThreads() {
  // Stop() asked every relay to close; each thread ends once its last relay has.
  thread_work_.clear();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void RelayForwarder::SetSettings(const ForwardSettings& next) {
  // The threads are made once: a reload keeps relay-threads (the option table marks it
  // restart-only, and the server says so when it changes).
  const unsigned threads = settings_.relay_threads;
  settings_ = next;
  settings_.relay_threads = threads;
  for (auto& [id, mapping] : mappings_) mapping->SetSettings(settings_);
  if (!mappings_.empty()) ArmIdleSweep();  // an idle timeout may have been switched on
}

std::string RelayForwarder::Open(const ForwardSpec& spec) {
  auto mapping = std::make_shared<RelayMapping>(shared_, settings_, spec);
  if (auto refusal = mapping->Listen(); !refusal.empty()) return refusal;
  asio::co_spawn(shared_.io, mapping->AcceptRelays(mapping), asio::detached);
  mappings_[spec.id] = std::move(mapping);
  ArmIdleSweep();
  return {};
}

void RelayForwarder::ArmIdleSweep() {
  if (sweeping_ || stopped_ || settings_.idle_timeout.count() == 0) return;
  sweeping_ = true;
  const auto period = std::clamp<std::chrono::milliseconds>(settings_.idle_timeout / 10, kIdleSweepShortest,
                                                            kIdleSweepLongest);
  idle_sweep_.expires_after(period);
  idle_sweep_.async_wait([this](const asio::error_code& ec) {
    sweeping_ = false;
    // A reload may have switched the idle timeout off while this sweep waited.
    if (ec || stopped_ || settings_.idle_timeout.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, mapping] : mappings_) mapping->CloseIdle(now, settings_.idle_timeout);
    if (!mappings_.empty()) ArmIdleSweep();
  });
}

void RelayForwarder::Close(std::uint64_t id) {
  auto it = mappings_.find(id);
  if (it == mappings_.end()) return;
  it->second->Close();
  mappings_.erase(it);
}

MappingCounters RelayForwarder::Counters(std::uint64_t id) const {
  auto it = mappings_.find(id);
  return it == mappings_.end() ? MappingCounters{} : it->second->Counters();
}

bool RelayForwarder::IsOwnConnection(const tcp::socket& accepted, const tcp::endpoint& peer) const {
  return shared_.legs.Contains(peer, accepted);
}

void RelayForwarder::Stop() {
  stopped_ = true;
  idle_sweep_.cancel();
  for (auto& [id, mapping] : mappings_) mapping->Close();
  mappings_.clear();
}

}  // namespace vellbrook::server
