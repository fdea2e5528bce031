// The pending connections' admission without a network: the per-source cap, the total cap,
// and random early drop between half of the cap and the cap, with the random numbers given.
#include "control/pending_admission.h"

#include <string>

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

TEST(PendingAdmission, CapsAndEarlyDrop) {
  // A cap of 10 (early drop from 5) and 3 per source. `held` connections are taken first,
  // from sources 10.0.0.1, 10.0.0.2, ... with `per_source` each (the last source may hold
  // fewer); then one more comes from `newcomer` while the random source returns `draw`.
  struct {
    const char* what;
    std::size_t held;
    std::size_t per_source;
    const char* newcomer;
    double draw;
    const char* refusal;  // nullptr: admitted
  } const cases[] = {
      {"empty", 0, 1, "10.0.0.1", 0.0, nullptr},
      {"below half, any draw", 4, 1, "192.0.2.1", 0.0, nullptr},
      {"third from one source", 2, 2, "10.0.0.1", 0.99, nullptr},
      {"fourth from one source", 3, 3, "10.0.0.1", 0.99, "too many pending connections from this address"},
      {"fourth from one source, another is free", 3, 3, "10.0.0.2", 0.99, nullptr},
      {"per-source cap before the early drop", 6, 3, "10.0.0.1", 0.99,
       "too many pending connections from this address"},
      {"at half: 30 %, draw below", 5, 1, "192.0.2.1", 0.29, "too many pending connections (random early drop)"},
      {"at half: 30 %, draw above", 5, 1, "192.0.2.1", 0.31, nullptr},
      {"at 8 of 10: 72 %, draw below", 8, 1, "192.0.2.1", 0.71, "too many pending connections (random early drop)"},
      {"at 8 of 10: 72 %, draw above", 8, 1, "192.0.2.1", 0.73, nullptr},
      {"at the cap, whatever the draw", 10, 1, "192.0.2.1", 0.0, "too many pending connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double draw = 0.99;  // the held ones pass the early drop
    PendingAdmission pending({10, 3}, [&] { return draw; });
    for (std::size_t i = 0; i < c.held; ++i) {
      const auto source = A(("10.0.0." + std::to_string(1 + i / c.per_source)).c_str());
      ASSERT_EQ(pending.Take(i + 1, source), nullptr) << i;
    }
    draw = c.draw;
    const char* refusal = pending.Take(1000, A(c.newcomer));
    EXPECT_STREQ(refusal, c.refusal);
    EXPECT_EQ(pending.Size(), c.held + (c.refusal ? 0 : 1));
  }
}

TEST(PendingAdmission, ReleasedSlotsAreTakenAgainAndUnknownIdsIgnored) {
  PendingAdmission pending({2, 1}, [] { return 0.0; });  // every draw drops from 1 on
  EXPECT_EQ(pending.Take(1, A("10.0.0.1")), nullptr);
  EXPECT_NE(pending.Take(2, A("10.0.0.1")), nullptr);  // per source
  EXPECT_NE(pending.Take(3, A("10.0.0.2")), nullptr);  // early drop at 1 of 2
  pending.Release(3);                                  // never taken: ignored
  EXPECT_EQ(pending.Size(), 1u);
  pending.Release(1);
  pending.Release(1);
  EXPECT_EQ(pending.Size(), 0u);
  EXPECT_EQ(pending.From(A("10.0.0.1")), 0u);
  EXPECT_EQ(pending.Take(4, A("10.0.0.1")), nullptr);
  // New limits apply to the next newcomer.
  pending.SetLimits({4, 2});
  EXPECT_EQ(pending.Take(5, A("10.0.0.1")), nullptr);
  EXPECT_EQ(pending.From(A("10.0.0.1")), 2u);
}

}  // namespace
}  // namespace vellbrook::server
