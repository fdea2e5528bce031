// The kernel's tracked connections of one NAT mapping (Linux, libnetfilter_conntrack): ending
// them when the mapping goes, and counting them for the admin's view. A DNAT decision is made
// once per connection, so deleting the map element alone would leave open flows running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <asio/ip/tcp.hpp>

namespace vellbrook::server {

struct FlowCounters {
  std::size_t open_flows = 0;  // not yet closing (TIME_WAIT and CLOSE do not count)
  // Bytes each way of the flows the kernel still tracks; empty when the kernel does not count them
  // (net.netfilter.nf_conntrack_acct is 0).
  std::optional<std::uint64_t> bytes_in;
  std::optional<std::uint64_t> bytes_back;
};

// A mapping's flows are the TCP connections to local port `mapped_port` that were translated to
// `target`. Both functions return nothing on a netlink failure rather than throw.
//
// Deletes them; the kernel then resets each at its next packet. Returns how many went.
std::size_t EndMappedFlows(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target);
std::optional<FlowCounters> CountMappedFlows(std::uint16_t mapped_port,
                                             const asio::ip::tcp::endpoint& target);

}  // namespace vellbrook::server
