// libFuzzer target for TextToInt and CompareText: no crash or sanitizer finding on any
// bytes, and both agree with plain restatements of their rules (TextToInt with an
// explicit working copy, CompareText through std::string of unsigned bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace {

std::int32_t TextToIntByWorkingCopy(const std::string& text) {
  std::string copy;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      copy += static_cast<char>(lead);
      continue;
    }
    if (i + 1 == text.size()) break;
    const auto trail = static_cast<unsigned char>(text[++i]);
    if (lead == 0xA1 && trail == 0xA1)
      copy += ' ';
    else if (lead == 0xA1 && trail == 0xAB)
      copy += '~';
    else if (lead == 0xA1 && (trail == 0xEE || trail == 0xEF))
      copy += '*';
    else if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE)
      copy += static_cast<char>(trail - 0x80);
    else {
      copy += static_cast<char>(lead);
      copy += static_cast<char>(trail);
    }
  }
  std::size_t i = 0;
  while (i < copy.size() && (copy[i] == ' ' || (copy[i] >= '\t' && copy[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < copy.size() && (copy[i] == '+' || copy[i] == '-')) negative = copy[i++] == '-';
  std::uint64_t value = 0;
  for (; i < copy.size() && copy[i] >= '0' && copy[i] <= '9'; ++i)
    value = (value * 10 + static_cast<std::uint64_t>(copy[i] - '0')) & 0xFFFFFFFFu;
  if (negative) value = (0x100000000u - value) & 0xFFFFFFFFu;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

int CompareByStrings(const std::string& a, const std::string& b) {
  const std::basic_string<unsigned char> x(a.begin(), a.end()), y(b.begin(), b.end());
  const int order = x.compare(y);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input up to its first zero byte is one text, the rest up to the next the other.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string a = bytes.substr(0, bytes.find('\0'));
  const std::string rest = a.size() < bytes.size() ? bytes.substr(a.size() + 1) : std::string();
  const std::string b = rest.substr(0, rest.find('\0'));

  if (vellbrook::TextToInt(a.c_str()) != TextToIntByWorkingCopy(a)) std::abort();

  const int ab = vellbrook::CompareText(a.c_str(), b.c_str());
  if (ab != CompareByStrings(a, b) || vellbrook::CompareText(b.c_str(), a.c_str()) != -ab) std::abort();
  if (vellbrook::CompareText(nullptr, a.c_str()) != (a.empty() ? 0 : -1)) std::abort();
  if (vellbrook::CompareText(a.c_str(), nullptr) != (a.empty() ? 0 : 1)) std::abort();
  return 0;
}
