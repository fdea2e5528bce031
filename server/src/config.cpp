// Command line and address rules of the server.
#include "config.h"

#include <charconv>
#include <sstream>

namespace vellbrook::server {
namespace {

// Parses all of `text` as a decimal number from low to high inclusive; an empty text, a sign or
// other character from_chars rejects, trailing characters (ptr short of end) or an out-of-range
// value all give nullopt. For example, "70000" as uint16_t fails on overflow, and "80x" fails on
// the leftover x.
template <typename Int>
std::optional<Int> ParseNumber(std::string_view text, Int low, Int high) {
  Int value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// One pair of enclosing brackets is stripped first, so "[::1]" and "::1" give the same address.
// The error_code overload of make_address reports a bad text through ec instead of throwing.
std::optional<asio::ip::address> ParseAddress(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  asio::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Zeroes every bit after the first v6_prefix bits, one byte at a time. With v6_prefix 64, bytes
// 0-7 stay and bytes 8-15 become 0. A prefix of 128 or more leaves the address whole.
asio::ip::address AddressBlock(const asio::ip::address& raw, unsigned v6_prefix) {
  const auto address = Unmapped(raw);
  if (address.is_v4()) return address;
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    // A byte that lies wholly inside the prefix is kept as it is.
    if (v6_prefix >= first_bit + 8) continue;
    const unsigned keep = v6_prefix > first_bit ? v6_prefix - first_bit : 0;
    // 0xFF00 >> keep leaves `keep` one-bits at the top of the low byte. With keep 4 the mask is
    // 0x0FF0, so the byte is cut with 0xF0. With keep 0 the low byte of the mask is 0, and the
    // byte is cleared.
    bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00u >> keep));
  }
  return asio::ip::address_v6(bytes);
}

// The address is unmapped first, so a mapped address prints as a.b.c.d:P and not in brackets.
std::string FormatEndpoint(const asio::ip::address& address, std::uint16_t port) {
  const auto a = Unmapped(address);
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// Both sides must be the same family after unmapping. An IPv4 address never matches an IPv6
// network, including ::ffff: networks shorter than /96, which ParseCidr keeps as IPv6.
bool Cidr::Contains(const asio::ip::address& raw) const {
  const auto address = Unmapped(raw);
  if (address.is_v4() != network.is_v4()) return false;
  if (address.is_v4()) {
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /12,
    // ~0u << 20 gives 0xFFF00000.
    const auto mask = prefix_length == 0 ? 0u : ~0u << (32 - prefix_length);
    return (address.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
  }
  const auto a = address.to_v6().to_bytes();
  const auto n = network.to_v6().to_bytes();
  unsigned bits = prefix_length;
  // Compares whole bytes while prefix bits remain, and only the top `take` bits of the last byte.
  // For fc00::/7 and fd12::1, byte 0 has mask 0xFE: 0xFD & 0xFE = 0xFC, which matches 0xFC, so the
  // address is contained.
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// With no slash, substr(0, npos) is the whole text and the block is one host (/32 or /128). A
// prefix must be within 0 to the family's maximum.
std::optional<Cidr> ParseCidr(const std::string& text) {
  const auto slash = text.find('/');
  auto address = ParseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned max_length = address->is_v4() ? 32 : 128;
  unsigned length = max_length;
  if (slash != std::string::npos) {
    auto parsed = ParseNumber<unsigned>(std::string_view(text).substr(slash + 1), 0, max_length);
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  // ::ffff:a.b.c.d/N is the IPv4 block a.b.c.d/(N-96), since addresses are matched unmapped.
  if (address->is_v6() && address->to_v6().is_v4_mapped() && length >= 96) {
    return Cidr{Unmapped(*address), length - 96};
  }
  return Cidr{*address, length};
}

// Each literal is dereferenced without a check, so every entry must be a block that ParseCidr
// accepts.
std::vector<Cidr> DefaultAllowList() {
  std::vector<Cidr> list;
  for (const char* block : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                            "::1/128", "fc00::/7", "fe80::/10"}) {
    list.push_back(*ParseCidr(block));
  }
  return list;
}

// The text is split at the last colon so that colons inside a bracketed IPv6 host stay in the
// host. "[::1]:25565" gives host "[::1]" and port 25565, while "::1:80" is refused. Port 0 is
// accepted.
std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, colon);
  // A bare IPv6 address has colons of its own and needs brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') return std::nullopt;
  auto address = ParseAddress(host);
  auto port = ParseNumber<std::uint16_t>(std::string_view(text).substr(colon + 1), 0, 65535);
  if (!address || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(*address, *port);
}

// Reads arguments left to right and stops at the first error. A later --help or --version is then
// never seen, but one met before an error wins. Repeated options overwrite each other, except
// --listen and --allow, which accumulate.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  Config config;
  bool allow_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only an argument starting with "--" is split at '=', so "--ports=1-2" carries its value
    // inline while "-h=x" stays one unknown name.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Checked after the split, so "--help=x" still shows help.
    if (name == "--help" || name == "-h") return ShowHelp{};
    if (name == "--version") return ShowVersion{};

    // An inline value wins. Otherwise the next argument is consumed by advancing i, so the loop
    // skips it. This happens even if that argument looks like an option, as in "--listen --help".
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto bad = [&](const std::string& what) {
      return UsageError{name + ": " + what};
    };
    // Shared by the three count limits: out is written only on success, and a missing or bad value
    // yields the error to return.
    auto count = [&](std::size_t& out) -> std::optional<UsageError> {
      auto v = take();
      auto n = v ? ParseNumber<std::size_t>(*v, 1, 1'000'000) : std::nullopt;
      if (!n) return bad("expects a number from 1 to 1000000");
      out = *n;
      return std::nullopt;
    };

    if (name == "--listen") {
      auto v = take();
      auto endpoint = v ? ParseEndpoint(*v) : std::nullopt;
      if (!endpoint) return bad("expects ADDRESS:PORT, IPv6 in brackets ([::1]:25565)");
      config.listen.push_back(*endpoint);
    } else if (name == "--map-bind") {
      auto v = take();
      auto address = v ? ParseAddress(*v) : std::nullopt;
      if (!address) return bad("expects an IP address");
      config.map_bind = *address;
    } else if (name == "--allow") {
      auto v = take();
      auto block = v ? ParseCidr(*v) : std::nullopt;
      if (!block) return bad("expects ADDRESS[/PREFIX], such as 192.168.1.0/24");
      // The first --allow drops the default list and later ones append, so the given blocks
      // replace the defaults instead of adding to them.
      if (!allow_given) config.allow.clear();
      allow_given = true;
      config.allow.push_back(*block);
    } else if (name == "--ports") {
      auto v = take();
      std::optional<std::uint16_t> low, high;
      if (v) {
        // Without a dash, substr(0, npos) is the whole value and high equals low, so "2000" maps
        // one port. "2000-1000" fails the order check, and "-5" fails because the low part is
        // empty.
        const auto dash = v->find('-');
        low = ParseNumber<std::uint16_t>(std::string_view(*v).substr(0, dash), 1, 65535);
        high = dash == std::string::npos
                   ? low
                   : ParseNumber<std::uint16_t>(std::string_view(*v).substr(dash + 1), 1, 65535);
      }
      if (!low || !high || *low > *high) return bad("expects LOW-HIGH within 1-65535");
      config.ports_low = *low;
      config.ports_high = *high;
    } else if (name == "--max-mappings-per-client") {
      if (auto e = count(config.max_mappings_per_client)) return *e;
    } else if (name == "--max-mappings") {
      if (auto e = count(config.max_mappings)) return *e;
    } else if (name == "--max-connections-per-mapping") {
      if (auto e = count(config.max_connections_per_mapping)) return *e;
    } else if (name == "--request-quiet") {
      auto v = take();
      auto ms = v ? ParseNumber<unsigned>(*v, 1, 10'000) : std::nullopt;
      if (!ms) return bad("expects milliseconds from 1 to 10000");
      // request_deadline holds milliseconds, and the seconds value converts to it without loss.
      config.request_quiet = std::chrono::milliseconds(*ms);
    } else if (name == "--request-deadline") {
      auto v = take();
      auto s = v ? ParseNumber<unsigned>(*v, 1, 3600) : std::nullopt;
      if (!s) return bad("expects seconds from 1 to 3600");
      config.request_deadline = std::chrono::seconds(*s);
    } else if (name == "--keepalive") {
      auto v = take();
      auto s = v ? ParseNumber<unsigned>(*v, 3, 86'400) : std::nullopt;
      if (!s) return bad("expects seconds from 3 to 86400");
      config.keepalive = std::chrono::seconds(*s);
    } else if (name == "--forward") {
      // A missing value becomes "", which falls through to the error branch.
      const auto v = take().value_or("");
      if (v == "auto") config.forward = ForwardMode::kAuto;
      else if (v == "relay") config.forward = ForwardMode::kRelay;
      else if (v == "nat") config.forward = ForwardMode::kNat;
      else return bad("expects relay, nat or auto");
    } else if (name == "--masquerade") {
      const auto v = take().value_or("");
      if (v == "auto") config.masquerade = Masquerade::kAuto;
      else if (v == "always") config.masquerade = Masquerade::kAlways;
      else if (v == "never") config.masquerade = Masquerade::kNever;
      else return bad("expects auto, always or never");
    } else if (name == "--log-level") {
      auto v = take();
      auto level = v ? ParseLogLevel(*v) : std::nullopt;
      if (!level) return bad("expects error, warning, info or debug");
      config.log_level = *level;
    } else {
      // The whole argument is quoted, including any "=value" part, not just the name.
      return UsageError{"unknown argument: " + args[i]};
    }
  }
  // An empty listen list is returned as it is; the caller supplies the default control endpoints.
  return config;
}

std::string HelpText() {
  std::ostringstream out;
  out << "Usage: vellbrook-server [OPTION]...\n"
         "Port-mapping server. A client connects to a control port and sends LOCAL|MAPPED;\n"
         "the server then listens on MAPPED and relays each connection to port LOCAL of the\n"
         "client's own address, for as long as the control connection stays open.\n"
         "\n"
         "  --listen ADDRESS:PORT        control listener, repeatable; IPv6 as [::1]:25565\n"
         "                               (default 0.0.0.0:25565 and [::]:25565)\n"
         "  --map-bind ADDRESS           address of the mapped ports' listeners (default ::,\n"
         "                               every IPv4 and IPv6 address)\n"
         "  --allow ADDRESS[/PREFIX]     who may map, repeatable; replaces the default of\n"
         "                               loopback, 10/8, 172.16/12, 192.168/16, fc00::/7, fe80::/10\n"
         "  --ports LOW-HIGH             ports that may be mapped (default 1024-65535)\n"
         "  --max-mappings-per-client N  (default 4)\n"
         "  --max-mappings N             (default 256)\n"
         "  --max-connections-per-mapping N  relayed connections at once (default 256)\n"
         "  --request-quiet MS           a request ends after this quiet time (default 100)\n"
         "  --request-deadline SECONDS   close clients that send no request (default 10)\n"
         "  --keepalive SECONDS          end a vanished client's mapping within about this\n"
         "                               time (default 60)\n"
         "  --forward MODE               relay (this process relays), nat (the kernel forwards\n"
         "                               by destination NAT; Linux, needs CAP_NET_ADMIN) or\n"
         "                               auto: nat where possible (default auto)\n"
         "  --masquerade WHEN            nat mode: auto (only hairpin and LAN-host traffic),\n"
         "                               always or never (default auto)\n"
         "  --log-level LEVEL            error, warning, info or debug (default info)\n"
         "  --help, --version\n"
         "\n"
         "Each bound control address is printed on stdout as \"listening ADDRESS:PORT\".\n"
         "SIGINT or SIGTERM closes every mapping and exits with status 0.\n";
  return out.str();
}

}  // namespace vellbrook::server
