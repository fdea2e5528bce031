// Splits SERVER[:PORT].
#include "server_argument.h"

#include <charconv>

namespace vellbrook::map_client {
namespace {

// Accepts only plain decimal digits in 1..65535. from_chars stops at the first non-digit, so "2x"
// leaves ptr short of end and fails. It gives an error on "", "-1" and "+5", and
// result_out_of_range on values too big for unsigned.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ServerArgument> ParseServerArgument(const std::string& text, std::uint16_t default_port) {
  ServerArgument result{{}, default_port};
  // A bracketed host may be followed by nothing or by ":PORT". "[]" fails because close == 1, and
  // "[::1]80" fails on the 8. The host here can never be empty.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    result.host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (rest.empty()) return result;
    if (rest.front() != ':') return std::nullopt;
    auto port = ParsePort(rest.substr(1));
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
  }
  const auto first = text.find(':');
  // Exactly one colon splits HOST:PORT. Two or more mean a bare IPv6 address, which is kept whole
  // with the default port: "fe80::1" gives port 25565.
  if (first == std::string::npos || text.find(':', first + 1) != std::string::npos) {
    result.host = text;  // no port, or a bare IPv6 address
  } else {
    result.host = text.substr(0, first);
    auto port = ParsePort(text.substr(first + 1));
    if (!port) return std::nullopt;
    result.port = *port;
  }
  // This catches "" and ":2000", whose host is empty.
  if (result.host.empty()) return std::nullopt;
  return result;
}

}  // namespace vellbrook::map_client
