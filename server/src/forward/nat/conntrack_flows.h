// The kernel's tracked connections of NAT mappings (Linux, libnetfilter_conntrack): ending them
// when a mapping goes, ending what a crashed run left, and counting them for the admin's view.
// A DNAT decision is made once per connection, so deleting the map element alone would leave
// open flows running. Every flow our rules translate carries bit kFlowMark (nft_table.h) of
// its conntrack mark, and the kernel filters each dump by it: the cost of a dump follows our own flows, not
// the rest of the table (other hosts' traffic through the gateway).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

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
// `target`.
using FlowKey = std::pair<std::uint16_t, asio::ip::tcp::endpoint>;

// Deletes one mapping's flows; the kernel then resets each at its next packet. Returns how
// many went (0 on a netlink failure).
std::size_t EndMappedFlows(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target);
// Deletes every flow our rules marked, of this run or of one that crashed. Returns how many.
std::size_t EndAllMarkedFlows();
// Counts the flows of every mapping in `keys` in one dump; nothing on a netlink failure.
std::optional<std::map<FlowKey, FlowCounters>> CountMappedFlows(const std::vector<FlowKey>& keys);

// Conntrack dumps made since the start, for tests that bound the work per snapshot.
std::uint64_t ConntrackDumps();

}  // namespace vellbrook::server
