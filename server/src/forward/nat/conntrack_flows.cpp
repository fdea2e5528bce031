// Finds NAT mappings' flows in one dump of the connection tracking table, filtered by the
// kernel on our mark, and deletes or counts them.
#include "forward/nat/conntrack_flows.h"

#include "forward/nat/nft_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include <atomic>
#include <cstring>
#include <functional>

namespace vellbrook::server {
namespace {

// Atomic so that ConntrackDumps can read it from a thread other than the one dumping; it counts
// every attempt, failed ones included.
std::atomic<std::uint64_t> dumps{0};

// The flow's mapping, when it is a translated TCP connection.
std::optional<FlowKey> KeyOf(const nf_conntrack* ct) {
  if (nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO) != IPPROTO_TCP) return std::nullopt;
  const auto mapped = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
  const auto port = ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC));
  // Any family other than AF_INET is read as IPv6; a flow without a reply address gets no key and
  // is skipped.
  if (nfct_get_attr_u8(ct, ATTR_L3PROTO) == AF_INET) {
    const asio::ip::address_v4 address(ntohl(nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC)));
    return FlowKey{mapped, {address, port}};
  }
  const void* raw = nfct_get_attr(ct, ATTR_REPL_IPV6_SRC);
  if (!raw) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), raw, bytes.size());
  return FlowKey{mapped, {asio::ip::address_v6(bytes), port}};
}

// `data` is the std::function that DumpMarked registered; returning CONTINUE keeps the dump going
// over every flow.
int OnFlow(enum nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
  (*static_cast<std::function<void(nf_conntrack*)>*>(data))(ct);
  return NFCT_CB_CONTINUE;
}

// One dump of both families' flows that carry our mark; false when netlink failed.
bool DumpMarked(nfct_handle* handle, const std::function<void(nf_conntrack*)>& each) {
  nfct_filter_dump* filter = nfct_filter_dump_create();
  if (!filter) return false;
  // Value and mask are both kFlowMark, so a flow matches when that bit is set, whatever its other
  // mark bits are.
  const nfct_filter_dump_mark mark{kFlowMark, kFlowMark};
  nfct_filter_dump_set_attr(filter, NFCT_FILTER_DUMP_MARK, &mark);
  // AF_UNSPEC makes one dump cover IPv4 and IPv6 together.
  nfct_filter_dump_set_attr_u8(filter, NFCT_FILTER_DUMP_L3NUM, AF_UNSPEC);
  // A local copy gives the callback a non-const object whose address stays valid until it is
  // unregistered.
  auto callback = each;
  nfct_callback_register(handle, NFCT_T_ALL, OnFlow, &callback);
  ++dumps;
  const bool ok = nfct_query(handle, NFCT_Q_DUMP_FILTER, filter) == 0;
  nfct_callback_unregister(handle);
  nfct_filter_dump_destroy(filter);
  return ok;
}

// Deletes the marked flows `wanted` picks; returns how many went.
std::size_t EndFlows(const std::function<bool(const FlowKey&)>& wanted) {
  nfct_handle* handle = nfct_open(CONNTRACK, 0);
  if (!handle) return 0;
  std::vector<nf_conntrack*> copies;
  // A failed dump is not checked here: copies stay empty and the result is 0. Flows are cloned so
  // they can be destroyed on the same handle once the dump is over.
  DumpMarked(handle, [&](nf_conntrack* ct) {
    const auto key = KeyOf(ct);
    if (!key || !wanted(*key)) return;
    if (nf_conntrack* copy = nfct_clone(ct)) copies.push_back(copy);
  });
  std::size_t ended = 0;
  for (nf_conntrack* flow : copies) {
    // A flow that ended meanwhile is already gone, which is as good.
    if (nfct_query(handle, NFCT_Q_DESTROY, flow) == 0) ++ended;
    // Each clone is freed whether or not its deletion worked.
    nfct_destroy(flow);
  }
  nfct_close(handle);
  return ended;
}

}  // namespace

std::size_t EndMappedFlows(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target) {
  const FlowKey mine{mapped_port, target};
  return EndFlows([&](const FlowKey& key) { return key == mine; });
}

std::size_t EndAllMarkedFlows() {
  return EndFlows([](const FlowKey&) { return true; });
}

std::optional<std::map<FlowKey, FlowCounters>> CountMappedFlows(const std::vector<FlowKey>& keys) {
  std::map<FlowKey, FlowCounters> counted;
  // Every requested key starts with zero open flows and unknown bytes, so a mapping with no flows
  // still appears; duplicate keys collapse into one.
  for (const auto& key : keys) counted[key];
  nfct_handle* handle = nfct_open(CONNTRACK, 0);
  if (!handle) return std::nullopt;
  const bool ok = DumpMarked(handle, [&](nf_conntrack* ct) {
    const auto key = KeyOf(ct);
    if (!key) return;
    auto it = counted.find(*key);
    if (it == counted.end()) return;
    auto& counters = it->second;
    const auto state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
    // Closing flows are not counted as open, but their bytes are still added below.
    if (state != TCP_CONNTRACK_TIME_WAIT && state != TCP_CONNTRACK_CLOSE) ++counters.open_flows;
    // Without conntrack accounting the bytes stay nullopt; with it, both directions are summed
    // over the mapping's flows.
    if (nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0) {
      counters.bytes_in = counters.bytes_in.value_or(0) + nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
      counters.bytes_back = counters.bytes_back.value_or(0) + nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
    }
  });
  nfct_close(handle);
  // The handle is closed either way; a failed dump drops any partial counts.
  if (!ok) return std::nullopt;
  return counted;
}

std::uint64_t ConntrackDumps() { return dumps.load(); }

}  // namespace vellbrook::server
