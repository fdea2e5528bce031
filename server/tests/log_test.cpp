// The limiter of repeated log lines: a few of each kind per window, kinds apart; and the
// escaping that keeps an outsider's text inside its own line.
#include "common/log.h"

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

TEST(RepeatedLog, AFewOfEachKindPassThenTheRestAreCounted) {
  int shown_a = 0, shown_b = 0;
  for (int i = 0; i < 1000; ++i) {
    shown_a += RepeatAllowed(LogLevel::kWarning, "test kind a") ? 1 : 0;
    if (i % 2 == 0) shown_b += RepeatAllowed(LogLevel::kWarning, "test kind b") ? 1 : 0;
  }
  EXPECT_EQ(shown_a, static_cast<int>(kRepeatsShown));
  EXPECT_EQ(shown_b, static_cast<int>(kRepeatsShown)) << "one kind's flood silenced another";
}

// Every line passes through EscapeLogText before the writer takes it, so a value that someone
// outside chose can neither start a line of its own nor send a terminal a control sequence.
TEST(LogEscaping, ControlCharactersBecomeVisibleAndTextStays) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"GET /x\nFORGED-LINE", "GET /x\\x0aFORGED-LINE"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"vt\vff\f", "vt\\x0bff\\x0c"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"tab\tkept", "tab\tkept"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},  // C1 CSI in UTF-8
      {"\x9b"
       "31m",
       "\\x9b31m"},                         // a lone 8-bit CSI
      {"\xe2\x80", "\\xe2\\x80"},           // cut short
      {"\xc0\x8a", "\\xc0\\x8a"},           // overlong LF
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc2\xa0\xe7\xab\xaf\xe5\x8f\xa3 \xf0\x9f\x98\x80", "\xc2\xa0\xe7\xab\xaf\xe5\x8f\xa3 \xf0\x9f\x98\x80"},
      {"plain 127.0.0.1:80 -> [::1]:22", "plain 127.0.0.1:80 -> [::1]:22"},
  };
  for (const auto& c : cases) {
    const std::string out = EscapeLogText(c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    for (const char ch : out) {
      EXPECT_FALSE(ch == '\n' || ch == '\r' || ch == '\v' || ch == '\x1b') << testing::PrintToString(c.in);
    }
  }
}

}  // namespace
}  // namespace vellbrook::server
