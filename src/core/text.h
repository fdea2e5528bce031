// Texts of the program: code page 936 bytes ended by a zero byte. A missing (null)
// text counts as the empty text everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace vellbrook {

// Owns one text block from AllocateMemory, or none (the missing text).
class Text {
 public:
  Text() noexcept = default;
  Text(Text&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }
  Text& operator=(Text&& other) noexcept;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text();

  // A new block holding the bytes and a zero byte, also for length 0.
  static Text Copy(const char* bytes, std::size_t length);
  // Takes over a block from AllocateMemory that ends with a zero byte.
  static Text Adopt(char* block) noexcept;

  const char* get() const noexcept { return bytes_; }  // may be null
  std::string_view view() const noexcept { return bytes_ ? std::string_view(bytes_) : std::string_view(); }
  bool empty() const noexcept { return !bytes_ || !*bytes_; }

 private:
  char* bytes_ = nullptr;
};

// -1, 0 or 1: bytes compared as unsigned values, no locale, no trimming.
int CompareText(const char* a, const char* b) noexcept;

// The texts joined in order, in a new block (a missing text adds nothing).
Text ConcatText(std::initializer_list<const char*> texts);

// The integer the text begins with: leading white space, one sign, decimal digits,
// wrapping silently in 32 bits; full-width forms of code page 936 count as their
// ASCII counterparts. 0 when the text begins with no number.
std::int32_t TextToInt(const char* text);

}  // namespace vellbrook
