// NAT mode's checks at start and its per-mapping steps.
#include "forward/nat/nat_forwarder.h"

#include <algorithm>
#include <fstream>

#include "common/log.h"
#include "forward/nat/conntrack_flows.h"

namespace vellbrook::server {
namespace {

// Whether a sysctl is on; read through /proc, which shows the caller's own network namespace.
bool SysctlOn(const char* path) {
  std::ifstream file(path);
  std::string value;
  return file >> value && value != "0";
}

bool IsLinkLocal(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().is_link_local();
  return (address.to_v4().to_uint() >> 16) == 0xA9FE;  // 169.254.0.0/16
}

}  // namespace

std::unique_ptr<NatForwarder> NatForwarder::Start(asio::io_context& io, RelaySettings relay,
                                                  const NatTableOptions& options, std::string& why_not) {
  // Without forwarding the kernel would drop every visitor: say so rather than map ports
  // nobody can reach.
  if (!SysctlOn("/proc/sys/net/ipv4/ip_forward")) {
    why_not = "IPv4 forwarding is off (sysctl net.ipv4.ip_forward=0)";
    return nullptr;
  }
  std::string error;
  std::vector<StaleMapping> stale;
  auto table = NftTable::Create(options, error, stale);
  if (!table) {
    why_not = "cannot create nftables table inet " + std::string(kNatTableName) + ": " + error;
    return nullptr;
  }
  if (!stale.empty()) {
    Log(LogLevel::kWarning, "replaced a table left by an earlier run with ", stale.size(), " mappings");
  }
  // A run that crashed took its table along, but the flows it had set up still run, as NAT is
  // decided once per connection; their clients are gone, so they end as a release would end
  // them. Our mark finds them.
  if (const std::size_t flows = EndAllMarkedFlows(); flows > 0) {
    Log(LogLevel::kWarning, "ended ", flows, " forwarded connections left by an earlier run");
  }
  const bool ipv6 = SysctlOn("/proc/sys/net/ipv6/conf/all/forwarding");
  return std::unique_ptr<NatForwarder>(new NatForwarder(io, relay, std::move(table), options, ipv6));
}

NatForwarder::NatForwarder(asio::io_context& io, RelaySettings relay, std::unique_ptr<NftTable> table,
                           const NatTableOptions& options, bool ipv6)
    : relay_(io, relay), table_(std::move(table)), options_(options), ipv6_(ipv6) {}

NatForwarder::~NatForwarder() { Stop(); }

bool NatForwarder::Carries(const asio::ip::address& raw, const asio::ip::address& bind) const {
  const auto target = Unmapped(raw);
  // A mapped port on loopback takes no visitor from outside: its listener relays them all.
  if (Unmapped(bind).is_loopback()) return false;
  if (target.is_loopback() || target.is_unspecified() || target.is_multicast() || IsLinkLocal(target)) {
    return false;
  }
  if (target.is_v6() && !ipv6_) return false;
  // A --map-bind address of one family takes visitors of that family only.
  const auto& table_bind = options_.map_bind;
  return table_bind.is_unspecified() || table_bind.is_v6() == target.is_v6();
}

std::string NatForwarder::Open(const ForwardSpec& spec) {
  if (!table_) return "cannot map the port (the server is stopping)";
  // The listener first: it answers "port in use" and holds the port.
  if (auto refusal = relay_.Open(spec); !refusal.empty()) return refusal;
  const asio::ip::tcp::endpoint target(Unmapped(spec.target.address()), spec.target.port());
  if (!Carries(target.address(), spec.bind)) return {};
  // Rare: the port's previous mapping was released a moment ago and its flows are still
  // being ended; its element is gone, so the wait is for one filtered dump at most.
  kernel_worker_.AwaitEnds(spec.mapped_port);
  if (auto error = table_->AddMapping(spec.mapped_port, target); !error.empty()) {
    relay_.Close(spec.id);
    return "cannot map the port (" + error + ")";
  }
  kernel_[spec.id] = {spec.mapped_port, target};
  return {};
}

void NatForwarder::Close(std::uint64_t id) {
  if (auto it = kernel_.find(id); it != kernel_.end()) {
    const auto [port, target] = it->second;
    kernel_.erase(it);
    // The element first, so that no new flow starts while the old ones are deleted.
    if (auto error = table_->RemoveMapping(port, target.address().is_v6()); !error.empty()) {
      Log(LogLevel::kError, "cannot remove the NAT element of port ", port, ": ", error);
    }
    kernel_worker_.EndFlows(port, target);
  }
  relay_.Close(id);
}

MappingCounters NatForwarder::Counters(std::uint64_t id) const {
  MappingCounters counters = relay_.Counters(id);
  if (!kernel_.contains(id)) return counters;
  if (std::chrono::steady_clock::now() - kernel_worker_.AskedAt() >= kCounterRefresh) {
    kernel_worker_.Request(kernel_);
  }
  const auto kernel = kernel_worker_.Latest(id);
  if (!kernel) {
    // Not read yet: what the relay counted, bytes unknown until the first reading.
    counters.bytes_to_client.reset();
    counters.bytes_from_client.reset();
    return counters;
  }
  counters.connections_total += kernel->connections_total;
  counters.connections_open += kernel->connections_open;
  if (kernel->bytes_in && counters.bytes_to_client && counters.bytes_from_client) {
    *counters.bytes_to_client += *kernel->bytes_in;
    *counters.bytes_from_client += *kernel->bytes_back;
  } else {
    counters.bytes_to_client.reset();
    counters.bytes_from_client.reset();
  }
  return counters;
}

NatForwarder::KernelWorker::KernelWorker() : thread_([this] { Run(); }) {}

NatForwarder::KernelWorker::~KernelWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void NatForwarder::KernelWorker::Request(std::map<std::uint64_t, KernelMapping> mappings) {
  {
    std::lock_guard lock(mutex_);
    asked_at_ = std::chrono::steady_clock::now();
    if (busy_ || wanted_) return;
    wanted_ = std::move(mappings);
  }
  wake_.notify_one();
}

void NatForwarder::KernelWorker::EndFlows(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target) {
  {
    std::lock_guard lock(mutex_);
    to_end_.push_back({mapped_port, target});
  }
  wake_.notify_one();
}

void NatForwarder::KernelWorker::AwaitEnds(std::uint16_t mapped_port) {
  auto of_port = [&](const KernelMapping& m) { return m.mapped_port == mapped_port; };
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] {
    return std::none_of(to_end_.begin(), to_end_.end(), of_port) &&
           std::none_of(ending_.begin(), ending_.end(), of_port);
  });
}

std::optional<NatForwarder::KernelCounters> NatForwarder::KernelWorker::Latest(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = latest_.find(id);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

std::chrono::steady_clock::time_point NatForwarder::KernelWorker::AskedAt() const {
  std::lock_guard lock(mutex_);
  return asked_at_;
}

void NatForwarder::KernelWorker::Run() {
  std::unique_ptr<NftTable> reader;
  for (;;) {
    std::map<std::uint64_t, KernelMapping> mappings;
    std::vector<KernelMapping> to_end;
    bool read_counters = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || wanted_.has_value() || !to_end_.empty(); });
      to_end.swap(to_end_);
      ending_ = to_end;
      if (to_end.empty() && stopping_) return;
      if (wanted_ && !stopping_) {
        mappings = std::move(*wanted_);
        busy_ = read_counters = true;
      }
      wanted_.reset();
    }
    // Releases first: a released mapping's flows must not run on while counters are read.
    for (const auto& [port, target] : to_end) {
      const std::size_t ended = EndMappedFlows(port, target);
      Log(LogLevel::kDebug, "port ", port, ": ", ended, " forwarded connections ended");
    }
    if (!to_end.empty()) {
      {
        std::lock_guard lock(mutex_);
        ending_.clear();
      }
      ended_.notify_all();
    }
    if (!read_counters) continue;
    if (!reader) reader = NftTable::OpenReader();
    std::vector<FlowKey> keys;
    for (const auto& [id, mapping] : mappings) keys.push_back({mapping.mapped_port, mapping.target});
    const auto elements = reader ? reader->ElementCounters() : std::nullopt;
    const auto flows = CountMappedFlows(keys);
    std::map<std::uint64_t, KernelCounters> reading;
    for (const auto& [id, mapping] : mappings) {
      KernelCounters& counters = reading[id];
      if (elements) {
        if (auto it = elements->find(mapping.mapped_port); it != elements->end()) {
          counters.connections_total = it->second;
        }
      }
      if (flows) {
        if (auto it = flows->find({mapping.mapped_port, mapping.target}); it != flows->end()) {
          counters.connections_open = it->second.open_flows;
          counters.bytes_in = it->second.bytes_in;
          counters.bytes_back = it->second.bytes_back;
        }
      }
    }
    // Tests bound the work per reading by these totals, whatever the number of mappings.
    Log(LogLevel::kDebug, "nat counters read for ", mappings.size(), " mappings", flows ? "" : " (failed)",
        "; since the start: ", NftListings(), " nft listings, ", ConntrackDumps(), " conntrack dumps");
    std::lock_guard lock(mutex_);
    latest_ = std::move(reading);
    busy_ = false;
  }
}

bool NatForwarder::IsOwnConnection(const asio::ip::tcp::socket& accepted, const asio::ip::tcp::endpoint& peer) const {
  return relay_.IsOwnConnection(accepted, peer);
}

void NatForwarder::Stop() {
  while (!kernel_.empty()) Close(kernel_.begin()->first);
  relay_.Stop();
  table_.reset();  // deletes the table
}

std::string NatForwarder::Describe() const {
  const char* masquerade = options_.masquerade == Masquerade::kAuto     ? "auto"
                           : options_.masquerade == Masquerade::kAlways ? "always"
                                                                        : "never";
  std::string text = std::string("nat (table inet ") + kNatTableName + ", masquerade " + masquerade;
  if (!ipv6_) text += "; IPv6 forwarding is off, so IPv6 targets are relayed";
  return text + ")";
}

}  // namespace vellbrook::server
