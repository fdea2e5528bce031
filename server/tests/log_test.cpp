// The limiter of repeated log lines: a few of each kind per window, kinds apart.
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

}  // namespace
}  // namespace vellbrook::server
