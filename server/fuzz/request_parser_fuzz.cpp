// libFuzzer target for the mapping request parser. Besides crashes and undefined behaviour it
// checks the parser against a plain second reading of the grammar, and that splitting the
// input into pieces (as the network does) never changes the verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "control/request_parser.h"

namespace {

using vellbrook::server::kRequestBytesMax;
using vellbrook::server::MappingRequest;
using vellbrook::server::ParseRequest;
using vellbrook::server::RequestParser;

bool IsBlank(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

std::optional<std::uint16_t> ReferenceSide(std::string_view side) {
  while (!side.empty() && IsBlank(static_cast<unsigned char>(side.front()))) side.remove_prefix(1);
  while (!side.empty() && IsBlank(static_cast<unsigned char>(side.back()))) side.remove_suffix(1);
  unsigned value = 0;
  int digits = 0;
  for (std::size_t i = 0; i < side.size(); ++i) {
    const auto b = static_cast<unsigned char>(side[i]);
    unsigned digit;
    if (b >= '0' && b <= '9') {
      digit = b - '0';
    } else if (b == 0xA3 && i + 1 < side.size() && static_cast<unsigned char>(side[i + 1]) >= 0xB0 &&
               static_cast<unsigned char>(side[i + 1]) <= 0xB9) {
      digit = static_cast<unsigned char>(side[++i]) - 0xB0u;
    } else {
      return std::nullopt;
    }
    if (++digits > 5) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0 || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<MappingRequest> Reference(std::string_view request) {
  if (request.size() > kRequestBytesMax) return std::nullopt;
  const auto bar = request.find('|');
  if (bar == std::string_view::npos || request.find('|', bar + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto local = ReferenceSide(request.substr(0, bar));
  auto mapped = ReferenceSide(request.substr(bar + 1));
  if (!local || !mapped) return std::nullopt;
  return MappingRequest{*local, *mapped};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size for the split reading.
  const std::size_t piece = data[0] % 8 + 1;
  const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = ParseRequest(request);
  if (whole != Reference(request)) std::abort();

  RequestParser parser;
  for (std::size_t at = 0; at < request.size(); at += piece) {
    const bool alive = parser.Feed(request.substr(at, piece));
    if (!alive && parser.Finish()) std::abort();  // malformed is final
  }
  if (parser.Finish() != whole) std::abort();
  return 0;
}
