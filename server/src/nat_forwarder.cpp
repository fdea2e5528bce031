// NAT mode's checks at start and its per-mapping steps.
#include "nat_forwarder.h"

#include <fstream>

#include "log.h"

namespace vellbrook::server {
namespace {

// "1" for a sysctl switched on; read through /proc, which shows the caller's own namespace.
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

std::unique_ptr<NatForwarder> NatForwarder::Start(const NatTableOptions& options,
                                                  std::string& why_not) {
  // Without forwarding the kernel would drop every visitor: say so rather than map ports
  // nobody can reach.
  if (!SysctlOn("/proc/sys/net/ipv4/ip_forward")) {
    why_not = "IPv4 forwarding is off (sysctl net.ipv4.ip_forward=0)";
    return nullptr;
  }
  std::string error;
  auto table = NftTable::Create(options, error);
  if (!table) {
    why_not = "cannot create nftables table inet " + std::string(kNatTableName) + ": " + error;
    return nullptr;
  }
  const bool ipv6 = SysctlOn("/proc/sys/net/ipv6/conf/all/forwarding");
  return std::unique_ptr<NatForwarder>(new NatForwarder(std::move(table), options, ipv6));
}

bool NatForwarder::Carries(const asio::ip::address& raw) const {
  const auto target = Unmapped(raw);
  if (target.is_loopback() || target.is_unspecified() || target.is_multicast() ||
      IsLinkLocal(target)) {
    return false;
  }
  if (target.is_v6() && !ipv6_) return false;
  // A --map-bind address of one family takes visitors of that family only.
  const auto& bind = options_.map_bind;
  return bind.is_unspecified() || bind.is_v6() == target.is_v6();
}

std::string NatForwarder::Map(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target) {
  return table_->AddMapping(mapped_port, {Unmapped(target.address()), target.port()});
}

std::size_t NatForwarder::Release(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& raw) {
  const asio::ip::tcp::endpoint target(Unmapped(raw.address()), raw.port());
  // The element first, so that no new flow starts while the old ones are deleted.
  if (auto error = table_->RemoveMapping(mapped_port, target.address().is_v6()); !error.empty()) {
    Log(LogLevel::kError, "cannot remove the NAT element of port ", mapped_port, ": ", error);
  }
  return EndMappedFlows(mapped_port, target);
}

std::optional<FlowCounters> NatForwarder::Counters(std::uint16_t mapped_port,
                                                   const asio::ip::tcp::endpoint& target) const {
  return CountMappedFlows(mapped_port, {Unmapped(target.address()), target.port()});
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
