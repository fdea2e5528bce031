// Text helpers of the workflow: comparing, joining and reading a number from code page
// 936 texts. A missing (null) text is the empty text throughout.
#include "core/text.h"

#include <cstring>
#include <limits>
#include <new>

#include "core/memory.h"

namespace vellbrook {
namespace {

char* AllocateText(std::size_t bytes) {
  // The Windows heap never hands back null (it ends the program first); elsewhere a
  // failed allocation unwinds instead of writing through a null block.
  void* block = AllocateMemory(bytes);
  if (!block) throw std::bad_alloc();
  return static_cast<char*>(block);
}

std::size_t Length(const char* text) noexcept { return text ? std::strlen(text) : 0; }

// Reads a text as the byte sequence TextToInt parses: the full-width forms of code
// page 936 folded to their ASCII bytes, any other double-byte character kept as its
// two bytes, and a lead byte without a trail byte dropped. It folds one character at
// a time, so no working copy of the text is needed.
class FoldedBytes {
 public:
  explicit FoldedBytes(const char* text) noexcept : next_(reinterpret_cast<const unsigned char*>(text)) {}

  // The next byte, or 0 at the end.
  unsigned char Next() noexcept {
    if (pendingTrail_) {
      const unsigned char trail = pendingTrail_;
      pendingTrail_ = 0;
      return trail;
    }
    if (!next_ || *next_ == 0) return 0;
    const unsigned char lead = *next_++;
    if (lead < 0x80) return lead;
    const unsigned char trail = *next_;
    if (trail == 0) return 0;  // a lone lead byte ends the text
    ++next_;
    if (const unsigned char folded = Fold(lead, trail)) return folded;
    pendingTrail_ = trail;
    return lead;
  }

 private:
  static unsigned char Fold(unsigned char lead, unsigned char trail) noexcept {
    if (lead == 0xA1) {
      if (trail == 0xA1) return 0x20;                   // ideographic space
      if (trail == 0xAB) return 0x7E;                   // full-width tilde
      if (trail == 0xEE || trail == 0xEF) return 0x2A;  // white and black star
    }
    if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE)
      return static_cast<unsigned char>(trail - 0x80);  // full-width printable ASCII
    return 0;
  }

  const unsigned char* next_;
  unsigned char pendingTrail_ = 0;
};

bool IsSpace(unsigned char byte) noexcept { return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D); }
bool IsDigit(unsigned char byte) noexcept { return byte >= '0' && byte <= '9'; }

}  // namespace

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    if (bytes_) ReleaseMemory(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = nullptr;
  }
  return *this;
}

Text::~Text() {
  if (bytes_) ReleaseMemory(bytes_);
}

Text Text::Copy(const char* bytes, std::size_t length) {
  if (length == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  char* block = AllocateText(length + 1);
  if (length) std::memcpy(block, bytes, length);
  block[length] = '\0';
  return Adopt(block);
}

Text Text::Adopt(char* block) noexcept {
  Text text;
  text.bytes_ = block;
  return text;
}

int CompareText(const char* a, const char* b) noexcept {
  if (!a) return (!b || !*b) ? 0 : -1;
  if (!b) return *a ? 1 : 0;
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) return 0;
  }
}

Text ConcatText(std::initializer_list<const char*> texts) {
  std::size_t total = 0;
  for (const char* text : texts) {
    const std::size_t length = Length(text);
    if (length >= std::numeric_limits<std::size_t>::max() - total) throw std::bad_alloc();
    total += length;
  }
  char* block = AllocateText(total + 1);
  char* end = block;
  for (const char* text : texts) {
    const std::size_t length = Length(text);
    if (length) std::memcpy(end, text, length);
    end += length;
  }
  *end = '\0';
  return Text::Adopt(block);
}

std::int32_t TextToInt(const char* text) {
  FoldedBytes bytes(text);
  unsigned char byte = bytes.Next();
  while (IsSpace(byte)) byte = bytes.Next();
  const bool negative = byte == '-';
  if (byte == '+' || byte == '-') byte = bytes.Next();
  // Unsigned arithmetic gives the silent 32-bit wrap-around without overflow.
  std::uint32_t value = 0;
  for (; IsDigit(byte); byte = bytes.Next()) value = value * 10u + static_cast<std::uint32_t>(byte - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

}  // namespace vellbrook
