// The PROXY protocol header, versions 1 and 2.
#include "forward/relay/proxy_header.h"

#include <cstdint>

#include "config/config.h"

namespace vellbrook::server {
namespace {

constexpr char kV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";  // 12 bytes without the final NUL
constexpr unsigned char kV2ProxyCommand = 0x21;          // version 2, PROXY
constexpr unsigned char kV2Tcp4 = 0x11;                  // AF_INET, STREAM
constexpr unsigned char kV2Tcp6 = 0x21;                  // AF_INET6, STREAM

// Both addresses in one family: IPv4 when both are (or map) IPv4, IPv6 otherwise.
struct Addresses {
  asio::ip::address source;
  asio::ip::address destination;
  bool v4;
};

Addresses SameFamily(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination) {
  const auto s = Unmapped(source.address());
  const auto d = Unmapped(destination.address());
  if (s.is_v4() && d.is_v4()) return {s, d, true};
  // Without a link-local address's zone ("%eth0"), which the header has no room for.
  auto as_v6 = [](const asio::ip::address& a) -> asio::ip::address {
    if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes());
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  };
  return {as_v6(s), as_v6(d), false};
}

void AppendPort(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

template <typename Bytes>
void AppendBytes(std::string& out, const Bytes& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string ProxyHeaderV1(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination) {
  const Addresses a = SameFamily(source, destination);
  return std::string("PROXY ") + (a.v4 ? "TCP4 " : "TCP6 ") + a.source.to_string() + " " + a.destination.to_string() +
         " " + std::to_string(source.port()) + " " + std::to_string(destination.port()) + "\r\n";
}

std::string ProxyHeaderV2(const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination) {
  const Addresses a = SameFamily(source, destination);
  std::string out(kV2Signature, sizeof kV2Signature - 1);
  out += static_cast<char>(kV2ProxyCommand);
  out += static_cast<char>(a.v4 ? kV2Tcp4 : kV2Tcp6);
  AppendPort(out, a.v4 ? 12 : 36);  // the length of the address block
  if (a.v4) {
    AppendBytes(out, a.source.to_v4().to_bytes());
    AppendBytes(out, a.destination.to_v4().to_bytes());
  } else {
    AppendBytes(out, a.source.to_v6().to_bytes());
    AppendBytes(out, a.destination.to_v6().to_bytes());
  }
  AppendPort(out, source.port());
  AppendPort(out, destination.port());
  return out;
}

}  // namespace vellbrook::server
