// The relay's pipe pool: at most its number of pipes at once, lent or idle, and only some of
// them kept idle.
#include "platform/splice_linux.h"

#include <vector>

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

TEST(PipePool, LendsAtMostItsNumberAndKeepsSomeIdle) {
  PipePool pool(/*max_pipes=*/4, /*max_idle=*/2);
  std::vector<Pipe> lent;
  for (int i = 0; i < 4; ++i) {
    lent.push_back(pool.Take());
    ASSERT_TRUE(lent.back().Valid()) << i;
  }
  EXPECT_FALSE(pool.Take().Valid()) << "a fifth pipe while four are lent";

  pool.Give(lent.back(), /*empty=*/true);  // kept idle, and lent again
  lent.pop_back();
  const Pipe again = pool.Take();
  EXPECT_TRUE(again.Valid());
  EXPECT_EQ(pool.Open(), 4u);

  pool.Give(again, /*empty=*/false);  // may hold data: closed, which makes room for a new one
  EXPECT_EQ(pool.Open(), 3u);
  lent.push_back(pool.Take());
  EXPECT_TRUE(lent.back().Valid());

  for (const Pipe& pipe : lent) pool.Give(pipe, /*empty=*/true);
  EXPECT_EQ(pool.Open(), 2u) << "only two kept idle";
}

}  // namespace
}  // namespace vellbrook::server
