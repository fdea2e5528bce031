// Text helpers: byte-exact comparison, joining, and the integer at the start of a text.
#include "core/text.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "native_memory.h"

namespace vellbrook {
namespace {

using testing::AllocationFailure;
using testing::LiveBlocks;

struct TextToIntCase {
  const char* text;
  std::int32_t expected;
};

// Renders a text for failure messages: printable ASCII stays as is, and every other byte becomes
// \xHH, all inside quotes. A null pointer prints as (missing) without quotes, so it cannot be
// confused with the empty text "".
std::string Shown(const char* text) {
  if (!text) return "(missing)";
  std::string shown;
  for (const char* p = text; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += *p;
    } else {
      // Each byte is split into its high and low nibble. For 0xA3, byte >> 4 is 10 and byte & 0xF
      // is 3, which prints as \xA3.
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    }
  }
  return '"' + shown + '"';
}

// Full-width forms of code page 936: digits A3B0..A3B9, plus A3AB, minus A3AD,
// ideographic space A1A1.
#define FW_2 "\xA3\xB2"
#define FW_5 "\xA3\xB5"
#define FW_6 "\xA3\xB6"
#define IDEOGRAPHIC_SPACE "\xA1\xA1"

TEST(TextToInt, ReadsTheLeadingNumber) {
  // The value wraps modulo 2^32. For example, 99999999999 minus 23 × 4294967296 leaves 1215752191.
  // For -4294967297, the magnitude wraps to 1 and negation gives -1.
  const TextToIntCase cases[] = {
      {nullptr, 0},
      {"", 0},
      {"abc", 0},
      {"25565", 25565},
      {"   25565", 25565},
      {"\t\n\v\f\r 42", 42},
      {"25565abc", 25565},
      {"007", 7},
      {"-5", -5},
      {"+80", 80},
      {"- 5", 0},
      {"--5", 0},
      {"+-5", 0},
      {"1 2", 1},
      {"0x10", 0},
      // 32-bit two's complement wrap-around, no overflow detection.
      {"99999999999", 1215752191},
      {"4294967296", 0},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"-2147483648", -2147483647 - 1},
      {"4294967295", -1},
      {"-4294967297", -1},
      {"-99999999999", -1215752191},
      {"000000000000000000000000000000012", 12},
      // Full-width forms count as their ASCII bytes.
      {FW_2 FW_5 FW_5 FW_6 FW_5, 25565},
      {"\xA3\xAD"
       "5",
       -5},
      {"\xA3\xAB" FW_5, 5},
      {"1" FW_2 "3", 123},
      {IDEOGRAPHIC_SPACE IDEOGRAPHIC_SPACE "80", 80},
      {" " IDEOGRAPHIC_SPACE "\t" FW_2, 2},
      {"-" IDEOGRAPHIC_SPACE "5", 0},
      // A3A0 lies outside the full-width range and stays a double-byte character.
      {"\xA3\xA0"
       "5",
       0},
      // Any other double-byte character ends the number, and its trail byte is no digit
      // of its own even when it has a digit's value.
      {"1\xB0"
       "5",
       1},
      {"\xB0"
       "5",
       0},
      {"\xA0"
       "7",
       0},
      {"\x85"
       "7",
       0},
      // A lead byte with no trail byte is dropped.
      {"12\xB0", 12},
      {"\xA3", 0},
      {"4" FW_2 "\xA3", 42},
  };
  // Reading a number must leave no block behind, so the live count is taken before all cases and
  // compared after them.
  const std::size_t before = LiveBlocks();
  // Shown attaches a readable form of the input to any failed expectation.
  for (const TextToIntCase& c : cases) EXPECT_EQ(TextToInt(c.text), c.expected) << Shown(c.text);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(CompareText, IsByteExactWithMissingTextsAsEmpty) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Order follows bytes, not numbers, so "10" sorts before "9" because '1' is below '9'.
  const Case cases[] = {
      {nullptr, nullptr, 0}, {nullptr, "", 0},      {"", nullptr, 0},   {"", "", 0},
      {" ", "", 1},          {"", " ", -1},         {nullptr, " ", -1}, {" ", nullptr, 1},
      {"abc", "abc", 0},     {"ab", "abc", -1},     {"abc", "ab", 1},   {"\xB0", "A", 1},  // bytes are unsigned
      {"A", "\xB0", -1},     {"\x80", "\x7F", 1},   {"a", "B", 1},                         // no case folding
      {"A", "a", -1},        {"\xA3\xB1", "1", 1},                                         // no width folding
      {"10", "9", -1},       {"x\xFF", "x\x01", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.a) + " against " + Shown(c.b));
    EXPECT_EQ(CompareText(c.a, c.b), c.expected);
  }
}

TEST(ConcatText, JoinsTheTextsIntoOneNewBlock) {
  struct Case {
    const char* a;
    const char* b;
    const char* c;
    std::string_view expected;
  };
  const Case cases[] = {
      {nullptr, "|", nullptr, "|"},       {"", "|", "", "|"},
      {"1381", "|", "1381", "1381|1381"}, {"\xA3\xB1\xA3\xB2", "|", "8080", "\xA3\xB1\xA3\xB2|8080"},
      {nullptr, nullptr, nullptr, ""},    {" ", "|", "x", " |x"},
  };
  for (const Case& c : cases) {
    const std::size_t before = LiveBlocks();
    {
      // Each join returns a fresh block. There is one more live block while joined exists and none
      // after its scope closes, so Text frees its block when destroyed. Null parts add nothing:
      // {null, "|", null} gives "|".
      const Text joined = ConcatText({c.a, c.b, c.c});
      ASSERT_NE(joined.get(), nullptr);
      EXPECT_EQ(joined.view(), c.expected);
      // Reads one byte past the expected length to check that a terminating zero follows directly,
      // so the block is a C string of exactly that length.
      EXPECT_EQ(std::string(joined.get(), c.expected.size() + 1), std::string(c.expected) + '\0');
      EXPECT_EQ(LiveBlocks(), before + 1);
    }
    EXPECT_EQ(LiveBlocks(), before);
  }
  // Temporaries are checked inline too: "1381" + "|" + "1381" is 4 + 1 + 4 = 9 bytes, and a single
  // part is copied whole.
  EXPECT_EQ(ConcatText({"1381", "|", "1381"}).view().size(), 9u);
  EXPECT_EQ(ConcatText({"one"}).view(), "one");
}

TEST(ConcatText, FailedAllocationLeavesNothingBehind) {
  const std::size_t before = LiveBlocks();
  {
    // With a budget of zero the very first allocation returns null. ConcatText must turn that into
    // std::bad_alloc and leave the live count unchanged.
    const AllocationFailure failure(0);
    EXPECT_THROW(ConcatText({"1381", "|", "1381"}), std::bad_alloc);
  }
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(Text, OwnsItsBlock) {
  const std::size_t before = LiveBlocks();
  {
    // Copy takes an explicit length of 4, so the embedded zero byte and the "3" are copied and a
    // terminator is added at index 4. view() stops at the first zero and shows only "12".
    Text a = Text::Copy("12\0"
                        "3",
                        4);
    EXPECT_EQ(LiveBlocks(), before + 1);
    EXPECT_EQ(std::string(a.get(), 5), std::string("12\0"
                                                   "3\0",
                                                   5));
    EXPECT_EQ(a.view(), "12");

    // After the move the source holds no block and reads as empty.
    Text b = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "12");

    // Copying null with length zero still allocates a block holding an empty text. The count stays
    // at before + 1 only because assignment frees the old block. Such a text compares equal to a
    // missing one.
    b = Text::Copy(nullptr, 0);  // frees the old block
    EXPECT_EQ(LiveBlocks(), before + 1);
    ASSERT_NE(b.get(), nullptr);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(CompareText(b.get(), nullptr), 0);

    // A default-constructed Text holds no block, yet its view is an empty string.
    Text missing;
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_EQ(missing.view(), "");
  }
  EXPECT_EQ(LiveBlocks(), before);
}

}  // namespace
}  // namespace vellbrook
