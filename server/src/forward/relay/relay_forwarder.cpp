// The relay forwarder and its per-mapping listeners.
#include "forward/relay/relay_forwarder.h"

#include <algorithm>
#include <future>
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
      name_(spec.name),
      listen_(spec.bind, spec.mapped_port),
      target_(spec.target),
      target_on_this_host_(spec.target_on_this_host),
      settings_(settings) {
  for (auto& worker : shared.workers) {
    listeners_.push_back(std::make_unique<Listener>(Listener{*worker, tcp::acceptor(worker->io)}));
  }
}

std::string RelayMapping::Listen() {
  std::vector<tcp::acceptor*> acceptors;
  for (auto& listener : listeners_) acceptors.push_back(&listener->acceptor);
  asio::error_code ec;
  OpenListenerGroup(acceptors, listen_, /*dual_stack=*/true, ec);
  if (ec == asio::error::address_in_use) return "port in use";
  if (ec == asio::error::access_denied) return "port not allowed";
  if (ec) return "cannot listen on the port (" + ec.message() + ")";
  // Set once here, these hold for every accepted connection.
  for (auto* acceptor : acceptors) {
    acceptor->set_option(tcp::no_delay(true), ec);
    EnableKeepalive(acceptor->native_handle(), settings_.keepalive, UnackedData::kWait);
  }
  return {};
}

void RelayMapping::Start() {
  for (auto& listener : listeners_) {
    asio::co_spawn(listener->worker.io, AcceptRelays(shared_from_this(), *listener), asio::detached);
  }
}

asio::awaitable<void> RelayMapping::AcceptRelays([[maybe_unused]] std::shared_ptr<RelayMapping> self,
                                                 Listener& listener) {
  AcceptBackoff backoff;
  for (;;) {
    Relay::Socket inbound(listener.worker.io);
    tcp::endpoint from;
    asio::error_code ec;
    co_await listener.acceptor.async_accept(inbound, from, asio::redirect_error(use_awaitable, ec));
    if (Closed()) co_return;
    if (ec) {
      LogRepeated(LogLevel::kWarning, name_ + ": accept failed: " + ec.message(), name_,
                  ": accept failed: ", ec.message());
      asio::steady_timer pause(listener.worker.io, backoff.Next());
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (Closed()) co_return;
      continue;
    }
    backoff.Reset();
    if (shared_.legs.Contains(from, inbound)) {
      // Our own connection: not a visitor to report (nor one for fail2ban to ban).
      LogRepeated(LogLevel::kError, name_ + ": loop", name_,
                  ": refused a connection from one of its own relays (loop)");
      shared_.CountRefusal("loop");
      continue;
    }
    auto admission = Admit(listener, inbound, from);
    if (!admission.relay) {
      if (admission.refusal) Refuse(from, admission.block, admission.refusal);
      if (Closed()) co_return;
      continue;
    }
    LogVisitorAccepted(from, MappedPort(), target_);
    asio::co_spawn(listener.worker.io, admission.relay->Run(admission.relay), asio::detached);
  }
}

RelayMapping::Admission RelayMapping::Admit(Listener& listener, Relay::Socket& inbound, const tcp::endpoint& from) {
  std::lock_guard lock(admission_);
  // Checked under the lock: Close() takes it too, so a relay is either admitted before Close()
  // gathers the relays to close them, or not at all.
  if (Closed()) return {};
  Admission admission;
  admission.block = AddressBlock(from.address(), settings_.ipv6_prefix);
  auto counted = per_visitor_.find(admission.block);
  const std::size_t from_visitor = counted == per_visitor_.end() ? 0 : counted->second;
  if (relays_.size() >= settings_.max_connections_per_mapping) {
    admission.refusal = "too many connections";
  } else if (from_visitor >= settings_.max_connections_per_visitor) {
    admission.refusal = "too many connections from this visitor";
  }
  if (admission.refusal) return admission;
  RelayStart start;
  start.id = ++accepted_;
  start.from = from;
  start.keepalive = settings_.keepalive;
  start.proxy_header = settings_.proxy_protocol.VersionFor(target_.port());
  // Not make_shared: a worker keeps weak references to young relays for a second (see
  // RelayWorker::KeepaliveSoon), which must not hold an ended relay's memory.
  admission.relay.reset(new Relay(listener.worker, shared_.legs, shared_from_this(), std::move(inbound), start));
  relays_.emplace(start.id, Admitted{admission.relay, admission.block});
  if (counted == per_visitor_.end()) {
    per_visitor_.emplace(admission.block, 1);
  } else {
    ++counted->second;
  }
  return admission;
}

void RelayMapping::Refuse(const tcp::endpoint& visitor, const asio::ip::address& block, const char* reason) {
  // Anyone can cause these: a few per visitor block and reason get through every 10 s.
  LogVisitorRefused(visitor, MappedPort(), reason, name_ + ": " + reason + " " + block.to_string());
  shared_.CountRefusal(reason);
}

void RelayMapping::Close() {
  {
    std::lock_guard lock(admission_);
    if (Closed()) return;
    closed_.store(true, std::memory_order_release);
  }
  CloseListeners();
  for (const auto& relay : LiveRelays()) relay->CloseFromAnyThread();
}

void RelayMapping::CloseListeners() {
  // An acceptor is used by its own thread only, so the others' are closed there; the port must
  // be free when Close() returns, so that it can be mapped again at once. The first listener is
  // the server's thread's, this one's: closed here, even when its io_context no longer runs.
  std::vector<std::promise<void>> closed(listeners_.size());
  std::vector<std::future<void>> waits;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    auto close = [&listener = *listeners_[i], &done = closed[i]] {
      asio::error_code ignored;
      listener.acceptor.close(ignored);
      done.set_value();
    };
    if (i == 0) {
      close();
    } else {
      // The relay threads run until the forwarder has stopped, and never wait for this one.
      waits.push_back(closed[i].get_future());
      asio::post(listeners_[i]->worker.io, close);
    }
  }
  for (auto& wait : waits) wait.wait();
}

std::vector<std::shared_ptr<Relay>> RelayMapping::LiveRelays() const {
  std::vector<std::shared_ptr<Relay>> live;
  std::lock_guard lock(admission_);
  live.reserve(relays_.size());
  for (const auto& [id, admitted] : relays_) {
    if (auto relay = admitted.relay.lock()) live.push_back(std::move(relay));
  }
  return live;
}

void RelayMapping::RelayEnded(const Relay& relay) {
  // On the relay's thread, from its destructor: it is no longer among the live relays anyone
  // can take (its weak reference has expired).
  std::lock_guard lock(admission_);
  auto it = relays_.find(relay.Id());
  if (it == relays_.end()) return;
  // The block it was counted under, whatever ipv6-prefix says now.
  if (auto visitor = per_visitor_.find(it->second.block); visitor != per_visitor_.end() && --visitor->second == 0) {
    per_visitor_.erase(visitor);
  }
  relays_.erase(it);
  ended_to_target_ += relay.ToTarget();
  ended_to_visitor_ += relay.ToVisitor();
}

void RelayMapping::SetSettings(const RelaySettings& settings) {
  std::lock_guard lock(admission_);
  settings_ = settings;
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
  std::uint64_t to_target = 0;
  std::uint64_t to_visitor = 0;
  {
    std::lock_guard lock(admission_);
    counters.connections_open = relays_.size();
    counters.connections_total = accepted_;
    to_target = ended_to_target_;
    to_visitor = ended_to_visitor_;
  }
  // A relay that ends between the two counts is counted twice or not at all for a moment; the
  // next reading is right again.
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
  // Each thread takes its share of a port's connections through a listener of its own.
  if (!ListenerGroupsSupported()) settings_.relay_threads = 1;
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
  mapping->Start();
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
  if (stopped_) return;
  stopped_ = true;
  idle_sweep_.cancel();
  for (auto& [id, mapping] : mappings_) mapping->Close();
  mappings_.clear();
  shared_.workers.front()->StopKeepalives();
  for (std::size_t i = 1; i < shared_.workers.size(); ++i) {
    asio::post(shared_.workers[i]->io, [&worker = *shared_.workers[i]] { worker.StopKeepalives(); });
  }
}

}  // namespace vellbrook::server
