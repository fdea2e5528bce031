// The relay forwarder and the admission of its mappings' connections (their listeners and the
// relay threads are in relay_listeners_linux.cpp and relay_listeners_asio.cpp).
#include "forward/relay/relay_forwarder.h"

#include <algorithm>
#include <vector>

#include "common/address.h"
#include "common/log.h"
#include "common/visitor_log.h"

namespace vellbrook::server {
namespace {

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
      settings_(settings) {}

void RelayMapping::Accepted(RelayWorker& worker, Relay::Inbound inbound, const tcp::endpoint& from) {
  if (shared_.legs.Contains(from, inbound)) {
    // Our own connection: not a visitor to report (nor one for fail2ban to ban).
    LogRepeated(LogLevel::kError, name_ + ": loop", name_, ": refused a connection from one of its own relays (loop)");
    shared_.CountRefusal("loop");
    return;
  }
  auto admission = Admit(worker, inbound, from);
  if (!admission.relay) {
    if (admission.refusal) Refuse(from, admission.block, admission.refusal);
    return;
  }
  LogVisitorAccepted(from, MappedPort(), target_);
  admission.relay->Start(admission.relay);
}

RelayMapping::Admission RelayMapping::Admit(RelayWorker& worker, Relay::Inbound& inbound, const tcp::endpoint& from) {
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
  admission.relay.reset(new Relay(worker, shared_.legs, shared_from_this(), std::move(inbound), start));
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
  StartThreads();
}

RelayForwarder::~RelayForwarder() {
  Stop();
  JoinThreads();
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

std::vector<std::size_t> RelayForwarder::RelayThreadConnections() const {
  std::vector<std::size_t> open;
  for (const auto& worker : shared_.workers) open.push_back(worker->Relays());
  return open;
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
  StopThreads();
}

}  // namespace vellbrook::server
