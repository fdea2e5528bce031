// Parsing, matching and printing addresses.
#include "common/address.h"

#include "common/parse_number.h"

namespace vellbrook::server {

std::optional<asio::ip::address> ParseAddress(std::string text) {
  // Brackets come off only when both ends are present, so "[::1]" parses as ::1, while "[::1" goes
  // to make_address unchanged and fails there.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  asio::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // Only ::ffff:a.b.c.d is rewritten, and it yields the IPv4 address a.b.c.d carried in its last
    // four bytes.
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

asio::ip::address AddressBlock(const asio::ip::address& raw, unsigned v6_prefix) {
  const auto address = Unmapped(raw);
  if (address.is_v4()) return address;
  // Bytes wholly inside the prefix are kept, the byte the prefix ends in is masked, and later
  // bytes are cleared. With v6_prefix 60, bytes 0 to 6 stay, byte 7 gets keep 4 and the mask 0xF0,
  // and bytes 8 to 15 become zero. A prefix of 128 or more changes nothing.
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (v6_prefix >= first_bit + 8) continue;
    const unsigned keep = v6_prefix > first_bit ? v6_prefix - first_bit : 0;
    bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00u >> keep));
  }
  return asio::ip::address_v6(bytes);
}

std::string FormatEndpoint(const asio::ip::address& address, std::uint16_t port) {
  const auto a = Unmapped(address);
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

bool Cidr::Contains(const asio::ip::address& raw) const {
  const auto address = Unmapped(raw);
  // Only the candidate is unmapped here; a mapped network was already turned into IPv4 by
  // ParseCidr when its length was at least 96.
  if (address.is_v4() != network.is_v4()) return false;
  if (address.is_v4()) {
    // A length of 0 is special-cased because shifting a 32-bit value by 32 is undefined. For /8
    // the mask is ~0u << 24 = 0xFF000000.
    const auto mask = prefix_length == 0 ? 0u : ~0u << (32 - prefix_length);
    return (address.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
  }
  const auto a = address.to_v6().to_bytes();
  const auto n = network.to_v6().to_bytes();
  unsigned bits = prefix_length;
  // Whole bytes are compared first, then the partial byte. For /12, byte 0 uses mask 0xFF and byte
  // 1 uses 0xF0. A length of 0 matches every IPv6 address.
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<Cidr> ParseCidr(const std::string& text) {
  const auto slash = text.find('/');
  // Without a slash, substr(0, npos) takes the whole text, and the block is the single address
  // (/32 or /128).
  auto address = ParseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned max_length = address->is_v4() ? 32 : 128;
  unsigned length = max_length;
  if (slash != std::string::npos) {
    // The length must be plain decimal digits from 0 to 32 for IPv4 or 0 to 128 for IPv6; an empty
    // length after the slash fails.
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

std::optional<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text) {
  // The last colon separates the port, so the colons inside brackets stay with the host:
  // "[::1]:80" gives host "[::1]" and port "80".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, colon);
  // A bare IPv6 address has colons of its own and needs brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') return std::nullopt;
  auto address = ParseAddress(host);
  // Port 0 is accepted.
  auto port = ParseNumber<std::uint16_t>(std::string_view(text).substr(colon + 1), 0, 65535);
  if (!address || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(*address, *port);
}

}  // namespace vellbrook::server
