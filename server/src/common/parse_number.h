// A whole decimal number within bounds, for every parser of the server and its client.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vellbrook::server {

// A whole decimal number within [low, high], nothing else.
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

}  // namespace vellbrook::server
