// Finds a mapping's flows in one dump of the connection tracking table of their family and
// deletes or counts them. The dump is filtered here: the kernel filters dumps only by mark and
// zone, which are not ours to set.
#include "forward/nat/conntrack_flows.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include <cstring>
#include <vector>

namespace vellbrook::server {
namespace {

struct Match {
  std::uint16_t mapped_port;
  asio::ip::tcp::endpoint target;
  bool keep_copies = false;
  std::vector<nf_conntrack*> copies;
  FlowCounters counters;
};

bool IsMappedFlow(const nf_conntrack* ct, const Match& match) {
  if (nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO) != IPPROTO_TCP) return false;
  if (nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST) != htons(match.mapped_port)) return false;
  if (nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC) != htons(match.target.port())) return false;
  const auto& address = match.target.address();
  if (address.is_v4()) {
    const std::uint32_t want = htonl(address.to_v4().to_uint());
    return nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC) == want;
  }
  const auto want = address.to_v6().to_bytes();
  const void* got = nfct_get_attr(ct, ATTR_REPL_IPV6_SRC);
  return got && std::memcmp(got, want.data(), want.size()) == 0;
}

int OnFlow(enum nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
  auto& match = *static_cast<Match*>(data);
  if (!IsMappedFlow(ct, match)) return NFCT_CB_CONTINUE;
  const auto state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
  if (state != TCP_CONNTRACK_TIME_WAIT && state != TCP_CONNTRACK_CLOSE) ++match.counters.open_flows;
  if (match.keep_copies) {
    if (nf_conntrack* copy = nfct_clone(ct)) match.copies.push_back(copy);
  }
  if (nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0) {
    match.counters.bytes_in = match.counters.bytes_in.value_or(0) +
                              nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
    match.counters.bytes_back = match.counters.bytes_back.value_or(0) +
                                nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
  }
  return NFCT_CB_CONTINUE;
}

// Dumps the table of the target's family into `match`; false when netlink failed.
bool Dump(nfct_handle* handle, Match& match) {
  nfct_callback_register(handle, NFCT_T_ALL, OnFlow, &match);
  std::uint32_t family = match.target.address().is_v6() ? AF_INET6 : AF_INET;
  const bool ok = nfct_query(handle, NFCT_Q_DUMP, &family) == 0;
  nfct_callback_unregister(handle);
  return ok;
}

}  // namespace

std::size_t EndMappedFlows(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target) {
  nfct_handle* handle = nfct_open(CONNTRACK, 0);
  if (!handle) return 0;
  Match match{mapped_port, target, /*keep_copies=*/true, {}, {}};
  Dump(handle, match);
  std::size_t ended = 0;
  for (nf_conntrack* flow : match.copies) {
    // A flow that ended meanwhile is already gone, which is as good.
    if (nfct_query(handle, NFCT_Q_DESTROY, flow) == 0) ++ended;
    nfct_destroy(flow);
  }
  nfct_close(handle);
  return ended;
}

std::optional<FlowCounters> CountMappedFlows(std::uint16_t mapped_port,
                                             const asio::ip::tcp::endpoint& target) {
  nfct_handle* handle = nfct_open(CONNTRACK, 0);
  if (!handle) return std::nullopt;
  Match match{mapped_port, target, /*keep_copies=*/false, {}, {}};
  const bool ok = Dump(handle, match);
  nfct_close(handle);
  if (!ok) return std::nullopt;
  return match.counters;
}

}  // namespace vellbrook::server
