// The mapping request grammar, as a table of requests and what they mean.
#include "control/request_parser.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::optional<MappingRequest> expected;  // nullopt: malformed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ０ to ９ in code page 936.
std::string Wide(const std::string& ascii_digits) {
  std::string out;
  for (char c : ascii_digits) {
    out += '\xA3';
    // Each input character must be an ASCII digit: the lead byte is fixed and the second byte is
    // 0xB0 plus the digit's value, so '3' gives 0xB3 and a four-digit string becomes eight bytes.
    out += static_cast<char>(0xB0 + (c - '0'));
  }
  return out;
}

// Accepted requests come first, then malformed ones. Every row runs through both parameterised
// tests, so whole-buffer parsing and streaming must reach the same verdict.
const Case kCases[] = {
    {"desktop default", "1381|1381", MappingRequest{1381, 1381}},
    {"smallest ports", "1|1", MappingRequest{1, 1}},
    {"largest ports", "65535|65535", MappingRequest{65535, 65535}},
    {"leading zeros within five digits", "00080|08080", MappingRequest{80, 8080}},
    {"blanks around both sides", "  80 |\t8080  ", MappingRequest{80, 8080}},
    {"line end as sent by nc", "80|8080\r\n", MappingRequest{80, 8080}},
    {"full-width digits", Wide("1381") + "|" + Wide("8080"), MappingRequest{1381, 8080}},
    {"full and half-width digits mixed", "1" + Wide("3") + "8" + Wide("1") + "|22", MappingRequest{1381, 22}},
    {"blanks around full-width digits", " " + Wide("22") + " | " + Wide("2222") + " ", MappingRequest{22, 2222}},
    {"64 bytes in all", std::string(30, ' ') + "80|8080" + std::string(27, ' '), MappingRequest{80, 8080}},

    {"both boxes empty", "|", std::nullopt},
    {"nothing", "", std::nullopt},
    {"no separator", "1381", std::nullopt},
    {"empty local side", "|1381", std::nullopt},
    {"empty mapped side", "1381|", std::nullopt},
    {"blank-only side", "  |1381", std::nullopt},
    {"port zero", "0|1381", std::nullopt},
    {"mapped port zero", "1381|00000", std::nullopt},
    {"one above the largest port", "65536|1", std::nullopt},
    {"six digits", "000080|80", std::nullopt},
    {"six full-width digits", Wide("000080") + "|80", std::nullopt},
    {"blank inside the digits", "13 81|1381", std::nullopt},
    {"second separator", "1|2|3", std::nullopt},
    {"sign", "+80|80", std::nullopt},
    {"negative", "-1|80", std::nullopt},
    {"hexadecimal", "0x50|80", std::nullopt},
    {"letters", "abc|80", std::nullopt},
    {"zero byte", std::string("80\0|80", 6), std::nullopt},
    {"full-width digit cut short", "80|8\xA3", std::nullopt},
    {"full-width lead with a wrong second byte", "80|\xA3\xBA", std::nullopt},
    {"full-width blank is not a blank",
     "\xA1\xA1"
     "80|80",
     std::nullopt},
    {"full-width separator",
     "80\xA3\xFC"
     "80",
     std::nullopt},
    {"65 bytes in all", std::string(31, ' ') + "80|8080" + std::string(27, ' '), std::nullopt},
    {"high bytes", "\xFF\xFE", std::nullopt},
};

class RequestParserTable : public testing::TestWithParam<Case> {};

// ParseRequest takes the whole request in one call and returns nullopt where the row expects
// malformed.
TEST_P(RequestParserTable, ParsesWholeRequest) { EXPECT_EQ(ParseRequest(GetParam().bytes), GetParam().expected); }

// However the stream splits the bytes, the verdict is the same.
TEST_P(RequestParserTable, ParsesOneByteAtATime) {
  RequestParser parser;
  // Feeding single bytes splits every two-byte digit across calls. This checks that the parser
  // carries a half-read pair over to the next Feed, so the verdict does not change.
  for (char c : GetParam().bytes) parser.Feed(std::string_view(&c, 1));
  EXPECT_EQ(parser.Finish(), GetParam().expected);
}

// Row names become test names by turning each non-alphanumeric character into an underscore. For
// example, "leading zeros within five digits" becomes "leading_zeros_within_five_digits", so the
// row names must stay unique after this mapping.
INSTANTIATE_TEST_SUITE_P(Requests, RequestParserTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param_info) {
                           std::string name;
                           for (char c : std::string(param_info.param.name)) {
                             // Casting to unsigned char keeps std::isalnum defined for any byte
                             // value.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

TEST(RequestParser, ReportsMalformedAsSoonAsItIsCertain) {
  RequestParser parser;
  EXPECT_TRUE(parser.Feed("13"));
  // Feed returns false as soon as no later bytes could make the request valid. Here "13x" is
  // already certain to be malformed.
  EXPECT_FALSE(parser.Feed("x"));
  EXPECT_TRUE(parser.Malformed());
  // Nothing later can repair it.
  parser.Feed("81|1381");
  EXPECT_EQ(parser.Finish(), std::nullopt);
}

TEST(RequestParser, CompleteRequestIsNotFinalUntilTheStreamSaysSo) {
  // "80|80" is valid, but more digits may still come and change (or spoil) it.
  RequestParser parser;
  parser.Feed("80|80");
  // Finish does not end the parser. It reports the verdict on the bytes so far, and later Feed
  // calls extend the same request.
  EXPECT_EQ(parser.Finish(), (MappingRequest{80, 80}));
  parser.Feed("80");
  EXPECT_EQ(parser.Finish(), (MappingRequest{80, 8080}));
  parser.Feed("80");
  // The mapped side has become "808080", six digits, which is one more than the grammar allows.
  EXPECT_EQ(parser.Finish(), std::nullopt);
}

TEST(RequestParser, OversizeIsMalformedEvenWhenEveryByteIsABlank) {
  RequestParser parser;
  // Exactly kRequestBytesMax bytes are still accepted, even though every one is a blank. The next
  // byte alone makes the request oversize.
  EXPECT_TRUE(parser.Feed(std::string(kRequestBytesMax, ' ')));
  EXPECT_FALSE(parser.Feed(" "));
}

}  // namespace
}  // namespace vellbrook::server
