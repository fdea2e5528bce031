// The NAT forwarder (Linux): the kernel forwards a mapped port's connections by destination
// NAT, so the service sees the visitor's own address and no connection passes through this
// process. Each mapping is one element of our nftables table; closing it deletes the element
// and then the flows the kernel still tracks for it.
//
// The mapped port also keeps a relay listener of its own: it holds the port (so "port in use"
// still means what it says and nothing else can take the port meanwhile), and it relays what
// the kernel cannot carry: visitors on loopback, visitors of the other address family, and
// targets on loopback or link-local addresses, which are relayed entirely.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "forward/forwarder.h"
#include "forward/nat/nft_table.h"
#include "forward/relay/relay_forwarder.h"

namespace vellbrook::server {

class NatForwarder : public Forwarder {
 public:
  // Installs the table. Returns null with `why_not` set when NAT cannot work here: no
  // CAP_NET_ADMIN, no nf_tables, or IPv4 forwarding switched off.
  static std::unique_ptr<NatForwarder> Start(asio::io_context& io, RelaySettings relay,
                                             const NatTableOptions& options, std::string& why_not);
  ~NatForwarder() override;

  const char* Name() const override { return "nat"; }
  // New limits for what is relayed; the kernel's connections have none.
  void SetSettings(const ForwardSettings& settings) override { relay_.SetSettings(settings); }
  std::string Open(const ForwardSpec& spec) override;
  void Close(std::uint64_t id) override;
  // Connections: the element's count plus the relayed ones. Bytes come from conntrack
  // accounting (net.netfilter.nf_conntrack_acct=1) for the flows the kernel still tracks, and
  // are null without it.
  MappingCounters Counters(std::uint64_t id) const override;
  bool IsOwnConnection(const asio::ip::tcp::socket& accepted,
                       const asio::ip::tcp::endpoint& peer) const override;
  // Closes what is left and deletes the table: a clean stop leaves nothing of ours.
  void Stop() override;

  // Whether the kernel carries connections to `target` of a mapped port taking connections on
  // `bind`; the relay serves the others.
  bool Carries(const asio::ip::address& target, const asio::ip::address& bind) const;
  // For the start-up log line, e.g. "nat (table inet vellbrook, masquerade auto)".
  std::string Describe() const;

 private:
  struct KernelMapping {
    std::uint16_t mapped_port;
    asio::ip::tcp::endpoint target;
  };

  NatForwarder(asio::io_context& io, RelaySettings relay, std::unique_ptr<NftTable> table,
               const NatTableOptions& options, bool ipv6);

  RelayForwarder relay_;
  std::unique_ptr<NftTable> table_;
  NatTableOptions options_;
  bool ipv6_;  // the kernel forwards IPv6
  std::map<std::uint64_t, KernelMapping> kernel_;  // by mapping id
};

}  // namespace vellbrook::server
