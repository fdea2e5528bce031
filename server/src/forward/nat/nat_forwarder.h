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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  static std::unique_ptr<NatForwarder> Start(asio::io_context& io, RelaySettings relay, const NatTableOptions& options,
                                             std::string& why_not);
  ~NatForwarder() override;

  const char* Name() const override { return "nat"; }
  // New limits for what is relayed; the kernel's connections have none.
  void SetSettings(const ForwardSettings& settings) override { relay_.SetSettings(settings); }
  std::string Open(const ForwardSpec& spec) override;
  void Close(std::uint64_t id) override;
  // Connections: the element's count plus the relayed ones. Bytes come from conntrack
  // accounting (net.netfilter.nf_conntrack_acct=1) for the flows the kernel still tracks, and
  // are null without it. The kernel's figures are read by a thread of its own, at most once
  // per kCounterRefresh and in one conntrack dump and one nft listing for all mappings; this
  // returns the latest reading at once and asks for a new one when it is older than that, so
  // neither a scrape nor the status line waits for the kernel on the io thread.
  MappingCounters Counters(std::uint64_t id) const override;
  static constexpr std::chrono::milliseconds kCounterRefresh{1000};
  bool IsOwnConnection(const asio::ip::tcp::socket& accepted, const asio::ip::tcp::endpoint& peer) const override;
  std::vector<std::size_t> RelayThreadConnections() const override { return relay_.RelayThreadConnections(); }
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
  struct KernelCounters {
    std::uint64_t connections_total = 0;
    std::uint64_t connections_open = 0;
    std::optional<std::uint64_t> bytes_in;
    std::optional<std::uint64_t> bytes_back;
  };
  // Talks to conntrack and reads nft's counters off the io thread: a walk of the conntrack
  // table grows with everyone's traffic, not only ours.
  class KernelWorker {
   public:
    KernelWorker();
    ~KernelWorker();  // ends the flows still queued first
    // Queues the deletion of one mapping's flows (its element is gone already).
    void EndFlows(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target);
    // Waits until no deletion of `mapped_port`'s flows is queued or under way, so that a new
    // mapping of the port never loses its first flows to its predecessor's release.
    void AwaitEnds(std::uint16_t mapped_port);
    // Asks for a reading of `mappings` unless one is under way.
    void Request(std::map<std::uint64_t, KernelMapping> mappings);
    // The latest reading, by mapping id, and when it was asked for.
    std::optional<KernelCounters> Latest(std::uint64_t id) const;
    std::chrono::steady_clock::time_point AskedAt() const;

   private:
    void Run();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<std::map<std::uint64_t, KernelMapping>> wanted_;
    std::vector<KernelMapping> to_end_;
    std::vector<KernelMapping> ending_;  // taken from to_end_, being deleted now
    std::condition_variable ended_;
    bool busy_ = false;
    std::chrono::steady_clock::time_point asked_at_{};
    std::map<std::uint64_t, KernelCounters> latest_;
    std::thread thread_;
  };

  NatForwarder(asio::io_context& io, RelaySettings relay, std::unique_ptr<NftTable> table,
               const NatTableOptions& options, bool ipv6);

  RelayForwarder relay_;
  std::unique_ptr<NftTable> table_;
  NatTableOptions options_;
  bool ipv6_;                                      // the kernel forwards IPv6
  std::map<std::uint64_t, KernelMapping> kernel_;  // by mapping id
  mutable KernelWorker kernel_worker_;
};

}  // namespace vellbrook::server
