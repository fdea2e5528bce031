// The server's own nftables table (Linux): destination NAT from mapped ports to the requesters,
// kept in `table inet vellbrook` so that no other table or chain is ever touched. Talks to the
// kernel through libnftables, the library behind the `nft` tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "config/config.h"

struct nft_ctx;

namespace vellbrook::server {

inline constexpr const char* kNatTableName = "vellbrook";  // family inet

// The packet mark bit that carries "masquerade this one" from prerouting to postrouting. It is
// set only on the first packet of a mapped connection that needs it, and cleared when used.
inline constexpr std::uint32_t kMasqueradeMark = 0x00800000;

// The conntrack mark bit our DNAT rules set on every flow they translate, kept for the flow's
// life: a mapping's flows, and those a crashed run left behind, are found by it.
inline constexpr std::uint32_t kFlowMark = 0x00400000;

struct NatTableOptions {
  Masquerade masquerade = Masquerade::kAuto;
  // Unspecified: mapped ports answer on every local address; otherwise only on this one.
  asio::ip::address map_bind = asio::ip::address_v6::any();
};

// The whole table as one `nft -f` text: deleting a table that may be left from a crash and
// creating it anew happen in one transaction, so a half-made table never exists.
std::string NatTableRuleset(const NatTableOptions& options);

// A mapping found in a table left by an earlier run.
struct StaleMapping {
  std::uint16_t mapped_port;
  asio::ip::tcp::endpoint target;
};

// The elements in nft's listing of our maps ("40001 counter packets 3 bytes 180 : 192.0.2.10 .
// 1381, ..."); anything else in the text is skipped.
std::vector<StaleMapping> ParseMapElements(const std::string& listing);

// The element counters in nft's listing of our table: mapped port -> connections forwarded.
std::map<std::uint16_t, std::uint64_t> ParseElementCounters(const std::string& listing);

// Listings of our table made since the start, for tests that bound the work per snapshot.
std::uint64_t NftListings();

class NftTable {
 public:
  // Creates the table, replacing a stale one, whose mappings are put in `stale` (their flows
  // may still run). Returns null with `error` set when the kernel refuses (no CAP_NET_ADMIN, no
  // nf_tables).
  static std::unique_ptr<NftTable> Create(const NatTableOptions& options, std::string& error,
                                          std::vector<StaleMapping>& stale);
  ~NftTable();  // deletes the table
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;

  // One map element: connections to local port `mapped_port` go to `target`. Returns the
  // kernel's reason on refusal (then nothing was added), empty on success.
  std::string AddMapping(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target);
  // Deletes the element; returns the kernel's reason on failure, empty on success.
  std::string RemoveMapping(std::uint16_t mapped_port, bool ipv6);
  // A context of its own that only reads (for a thread other than the table's); it never
  // deletes the table.
  static std::unique_ptr<NftTable> OpenReader();
  // Connections each element's DNAT has sent so far, by mapped port, from one listing of the
  // table (a counter counts packets, and a nat chain sees only a connection's first packet);
  // nullopt when unreadable.
  std::optional<std::map<std::uint16_t, std::uint64_t>> ElementCounters();

 private:
  explicit NftTable(nft_ctx* context) : context_(context) {}
  // Runs one transaction; returns the first line of the kernel's complaint, or empty. What nft
  // prints lands in `output` when given.
  std::string Run(const std::string& commands, std::string* output = nullptr);

  nft_ctx* context_;
  bool owns_table_ = true;
};

}  // namespace vellbrook::server
