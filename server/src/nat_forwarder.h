// Kernel forwarding of mappings (Linux): each mapping is one element of our nftables table, and
// its release deletes the element and then the flows the kernel still tracks for it. What the
// kernel cannot carry (a target on loopback or link-local, or a family it does not forward) is
// left to the relay on the mapped port's own listener, which also keeps the port reserved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "conntrack_flows.h"
#include "nft_table.h"

namespace vellbrook::server {

class NatForwarder {
 public:
  // Installs the table. Returns null with `why_not` set when NAT cannot work here: no
  // CAP_NET_ADMIN, no nf_tables, or IPv4 forwarding switched off.
  static std::unique_ptr<NatForwarder> Start(const NatTableOptions& options, std::string& why_not);

  // Whether the kernel carries connections to `target`; the relay serves the others.
  bool Carries(const asio::ip::address& target) const;
  // Returns the kernel's reason when it refuses (nothing is then installed), empty on success.
  std::string Map(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target);
  // Removes the element, then ends the open flows; returns how many flows were ended.
  std::size_t Release(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target);
  // Open flows and, where conntrack accounting is on, their bytes.
  std::optional<FlowCounters> Counters(std::uint16_t mapped_port,
                                       const asio::ip::tcp::endpoint& target) const;
  // For the start-up log line, e.g. "nat (masquerade auto)".
  std::string Describe() const;

 private:
  NatForwarder(std::unique_ptr<NftTable> table, const NatTableOptions& options, bool ipv6)
      : table_(std::move(table)), options_(options), ipv6_(ipv6) {}

  std::unique_ptr<NftTable> table_;
  NatTableOptions options_;
  bool ipv6_;  // the kernel forwards IPv6
};

}  // namespace vellbrook::server
