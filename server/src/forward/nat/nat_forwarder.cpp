// NAT mode's checks at start and its per-mapping steps.
#include "forward/nat/nat_forwarder.h"

#include <fstream>

#include "forward/nat/conntrack_flows.h"
#include "common/log.h"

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
                                                  const NatTableOptions& options,
                                                  std::string& why_not) {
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
    // Their clients are gone with the old run, so their flows end as a release would end them.
    std::size_t flows = 0;
    for (const auto& mapping : stale) flows += EndMappedFlows(mapping.mapped_port, mapping.target);
    Log(LogLevel::kWarning, "replaced a table left by an earlier run with ", stale.size(),
        " mappings, and ended their ", flows, " forwarded connections");
  }
  const bool ipv6 = SysctlOn("/proc/sys/net/ipv6/conf/all/forwarding");
  return std::unique_ptr<NatForwarder>(new NatForwarder(io, relay, std::move(table), options, ipv6));
}

NatForwarder::NatForwarder(asio::io_context& io, RelaySettings relay,
                           std::unique_ptr<NftTable> table, const NatTableOptions& options,
                           bool ipv6)
    : relay_(io, relay), table_(std::move(table)), options_(options), ipv6_(ipv6) {}

NatForwarder::~NatForwarder() { Stop(); }

bool NatForwarder::Carries(const asio::ip::address& raw, const asio::ip::address& bind) const {
  const auto target = Unmapped(raw);
  // A mapped port on loopback takes no visitor from outside: its listener relays them all.
  if (Unmapped(bind).is_loopback()) return false;
  if (target.is_loopback() || target.is_unspecified() || target.is_multicast() ||
      IsLinkLocal(target)) {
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
    const std::size_t ended = EndMappedFlows(port, target);
    Log(LogLevel::kDebug, "port ", port, ": ", ended, " forwarded connections ended");
  }
  relay_.Close(id);
}

MappingCounters NatForwarder::Counters(std::uint64_t id) const {
  MappingCounters counters = relay_.Counters(id);
  auto it = kernel_.find(id);
  if (it == kernel_.end()) return counters;
  const auto& [port, target] = it->second;
  const bool ipv6 = target.address().is_v6();
  counters.connections_total += table_->MappingConnections(port, ipv6).value_or(0);
  const auto flows = CountMappedFlows(port, target);
  if (flows) counters.connections_open += flows->open_flows;
  if (flows && flows->bytes_in && counters.bytes_to_client && counters.bytes_from_client) {
    *counters.bytes_to_client += *flows->bytes_in;
    *counters.bytes_from_client += *flows->bytes_back;
  } else {
    counters.bytes_to_client.reset();
    counters.bytes_from_client.reset();
  }
  return counters;
}

bool NatForwarder::IsOwnConnection(const asio::ip::tcp::socket& accepted,
                                   const asio::ip::tcp::endpoint& peer) const {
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
