// The server's nftables table through libnftables. Every change is one transaction of nft's own
// language: libnftables gives the kernel's refusal as text, which becomes the request's reply.
#include "forward/nat/nft_table.h"

#include <atomic>

#include <nftables/libnftables.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace vellbrook::server {
namespace {

std::atomic<std::uint64_t> listings{0};

std::string Hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The first line of libnftables' error text without its "Error: " prefix: that is the
// kernel's (or the parser's) reason, e.g. "Could not process rule: No such file or directory".
std::string FirstErrorLine(const char* text) {
  std::string line = text ? text : "";
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (const auto at = line.find("Error: "); at != std::string::npos) line = line.substr(at + 7);
  return line.empty() ? "refused by nftables" : line;
}

}  // namespace

std::string NatTableRuleset(const NatTableOptions& options) {
  const std::string table = std::string("inet ") + kNatTableName;
  const std::string mark = Hex(kMasqueradeMark);
  const std::string unmark = "meta mark set meta mark & " + Hex(~kMasqueradeMark);
  // Every flow our DNAT translates keeps bit kFlowMark of its conntrack mark: the flows of a
  // mapping, and those a crashed run left, are found by it. Set before the DNAT and cleared
  // after it, which only a connection the DNAT did not take reaches.
  const std::string flow_mark = "meta l4proto tcp ct mark set ct mark | " + Hex(kFlowMark);
  const std::string flow_unmark = "meta l4proto tcp ct mark set ct mark & " + Hex(~kFlowMark);
  const bool masquerade = options.masquerade != Masquerade::kNever;
  const auto& bind = options.map_bind;
  const bool v4 = bind.is_unspecified() || bind.is_v4();
  const bool v6 = bind.is_unspecified() || bind.is_v6();
  // Visitors reach a mapped port on the gateway's own addresses (or the one --map-bind names);
  // connections passing through the gateway to the same port elsewhere are not ours.
  const std::string local4 = bind.is_unspecified() ? "fib daddr type local meta nfproto ipv4"
                                                   : "ip daddr " + bind.to_string();
  const std::string local6 = bind.is_unspecified() ? "fib daddr type local meta nfproto ipv6"
                                                   : "ip6 daddr " + bind.to_string();

  std::ostringstream out;
  // "add" makes sure there is a table to delete: the pair replaces a stale one, or none.
  out << "add table " << table << "\n"
      << "delete table " << table << "\n"
      << "table " << table
      << " {\n"
      // The table lives as long as this process's netlink socket: a crash or kill -9 takes it
      // along, so nothing is forwarded by a server that is gone.
      << "  flags owner;\n"
      << "  map ports_v4 { type inet_service : ipv4_addr . inet_service; counter; }\n"
      << "  map ports_v6 { type inet_service : ipv6_addr . inet_service; counter; }\n"
      << "  chain prerouting {\n"
      << "    type nat hook prerouting priority dstnat; policy accept;\n";
  // A nat chain sees only the first packet of a connection. The mark is set before the DNAT,
  // stays only when the DNAT took place (it ends the chain), and is cleared otherwise.
  if (masquerade) out << "    meta l4proto tcp meta mark set meta mark | " << mark << "\n";
  out << "    " << flow_mark << "\n";
  if (v4) out << "    " << local4 << " dnat ip to tcp dport map @ports_v4\n";
  if (v6) out << "    " << local6 << " dnat ip6 to tcp dport map @ports_v6\n";
  out << "    " << flow_unmark << "\n";
  if (masquerade) out << "    meta l4proto tcp " << unmark << "\n";
  out << "  }\n"
      << "  chain output {\n"
      << "    type nat hook output priority -100; policy accept;\n";
  // Connections from the gateway itself; loopback cannot be sent on to another host, so the
  // mapped port's own listener relays those.
  out << "    " << flow_mark << "\n";
  if (v4) out << "    " << local4 << " ip daddr != 127.0.0.0/8 dnat ip to tcp dport map @ports_v4\n";
  if (v6) out << "    " << local6 << " ip6 daddr != ::1 dnat ip6 to tcp dport map @ports_v6\n";
  out << "    " << flow_unmark << "\n";
  out << "  }\n";
  if (options.masquerade == Masquerade::kAuto) {
    // Replies bypass the gateway only when the target is reached through the interface the
    // visitor came in on: the visitor is then next to the target (hairpin, or a server that
    // is a LAN host). Every other connection keeps the visitor's address.
    out << "  chain masquerade_choice {\n"
        << "    type filter hook prerouting priority dstnat + 10; policy accept;\n"
        << "    meta mark & " << mark << " == " << mark << " fib daddr . iif oif missing " << unmark << "\n"
        << "  }\n";
  }
  if (masquerade) {
    out << "  chain postrouting {\n"
        << "    type nat hook postrouting priority srcnat; policy accept;\n"
        << "    meta mark & " << mark << " == " << mark << " " << unmark << " masquerade\n"
        << "  }\n";
  }
  out << "}\n";
  return out.str();
}

std::vector<StaleMapping> ParseMapElements(const std::string& listing) {
  static const std::regex element(R"((\d+)(?: counter packets \d+ bytes \d+)? : ([0-9A-Fa-f:.]+) \. (\d+))");
  std::vector<StaleMapping> found;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), element); it != std::sregex_iterator(); ++it) {
    asio::error_code ec;
    const auto address = asio::ip::make_address((*it)[2].str(), ec);
    const unsigned long mapped = std::stoul((*it)[1].str());
    const unsigned long target = std::stoul((*it)[3].str());
    if (ec || mapped == 0 || mapped > 65535 || target == 0 || target > 65535) continue;
    found.push_back({static_cast<std::uint16_t>(mapped), {address, static_cast<std::uint16_t>(target)}});
  }
  return found;
}

std::map<std::uint16_t, std::uint64_t> ParseElementCounters(const std::string& listing) {
  static const std::regex element(R"((\d+) counter packets (\d+) bytes \d+ : )");
  std::map<std::uint16_t, std::uint64_t> found;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), element); it != std::sregex_iterator(); ++it) {
    const unsigned long mapped = std::stoul((*it)[1].str());
    if (mapped == 0 || mapped > 65535) continue;
    found[static_cast<std::uint16_t>(mapped)] = std::stoull((*it)[2].str());
  }
  return found;
}

std::unique_ptr<NftTable> NftTable::OpenReader() {
  nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!context) return nullptr;
  nft_ctx_buffer_output(context);
  nft_ctx_buffer_error(context);
  std::unique_ptr<NftTable> reader(new NftTable(context));
  reader->owns_table_ = false;
  return reader;
}

std::optional<std::map<std::uint16_t, std::uint64_t>> NftTable::ElementCounters() {
  ++listings;
  std::string listing;
  if (!Run(std::string("list table inet ") + kNatTableName + "\n", &listing).empty()) {
    return std::nullopt;
  }
  return ParseElementCounters(listing);
}

std::uint64_t NftListings() { return listings.load(); }

std::unique_ptr<NftTable> NftTable::Create(const NatTableOptions& options, std::string& error,
                                           std::vector<StaleMapping>& stale) {
  nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!context) {
    error = "cannot start libnftables";
    return nullptr;
  }
  nft_ctx_buffer_output(context);
  nft_ctx_buffer_error(context);
  std::unique_ptr<NftTable> table(new NftTable(context));
  // A table of a run that ended without cleaning up (kill -9, power loss): its mappings'
  // flows are ended once the table is replaced. Without one, listing fails, which is fine.
  std::string listing;
  if (table->Run(std::string("list table inet ") + kNatTableName + "\n", &listing).empty()) {
    stale = ParseMapElements(listing);
  }
  error = table->Run(NatTableRuleset(options));
  if (!error.empty()) {
    table->context_ = nullptr;  // nothing of ours to delete
    nft_ctx_free(context);
    return nullptr;
  }
  return table;
}

NftTable::~NftTable() {
  if (!context_) return;
  if (owns_table_) Run(std::string("delete table inet ") + kNatTableName + "\n");
  nft_ctx_free(context_);
}

std::string NftTable::Run(const std::string& commands, std::string* output) {
  const bool ok = nft_run_cmd_from_buffer(context_, commands.c_str()) == 0;
  // Reading a buffer resets it, so both are read every time.
  const char* printed = nft_ctx_get_output_buffer(context_);
  const char* error = nft_ctx_get_error_buffer(context_);
  if (output) *output = printed ? printed : "";
  return ok ? std::string() : FirstErrorLine(error);
}

std::string NftTable::AddMapping(std::uint16_t mapped_port, const asio::ip::tcp::endpoint& target) {
  const bool ipv6 = target.address().is_v6();
  std::ostringstream command;
  command << "add element inet " << kNatTableName << (ipv6 ? " ports_v6" : " ports_v4") << " { " << mapped_port << " : "
          << target.address().to_string() << " . " << target.port() << " }\n";
  return Run(command.str());
}

std::string NftTable::RemoveMapping(std::uint16_t mapped_port, bool ipv6) {
  std::ostringstream command;
  command << "delete element inet " << kNatTableName << (ipv6 ? " ports_v6" : " ports_v4") << " { " << mapped_port
          << " }\n";
  return Run(command.str());
}

}  // namespace vellbrook::server
