// Tests of the sliding extremes against the extremes of the rows themselves, over random rows
// stamped in time order and windows that move forward by uneven steps.
#include "db/queries/window_extremes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tessaro::db {
namespace {

struct Row {
  std::int64_t created;
  std::array<std::int64_t, kRowValues> values;
};

GroupAccumulator::Extremes brute_force(const std::vector<Row>& rows, std::int64_t from) {
  GroupAccumulator::Extremes e;
  e.max_usage.fill(INT64_MIN);
  e.min_limit.fill(INT64_MAX);
  e.max_limit.fill(INT64_MIN);
  for (const Row& r : rows) {
    if (r.created < from) continue;
    for (std::size_t k = 0; k < kResourceCount; ++k) {
      e.max_usage[k] = std::max(e.max_usage[k], r.values[3 * k]);
      e.min_limit[k] = std::min(e.min_limit[k], r.values[3 * k + 1]);
      e.max_limit[k] = std::max(e.max_limit[k], r.values[3 * k + 1]);
    }
  }
  return e;
}

struct Case {
  const char* name;
  std::int64_t spread;  // values drawn from [-spread, spread]
  int rows_per_instant;
  bool rising;  // usage grows over time: every new row outdoes the candidates
};

TEST(WindowExtremes, MatchesTheRowsOfEveryWindow) {
  for (const Case c : {Case{"small values, ties", 3, 1, false}, Case{"wide values", 1000000, 1, false},
                       Case{"several rows an instant", 50, 3, false}, Case{"rising usage", 1000, 1, true},
                       Case{"constant", 0, 2, false}}) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> value(-c.spread, c.spread);
    std::uniform_int_distribution<int> step(0, 3);
    std::vector<Row> rows;
    WindowExtremes extremes;
    std::int64_t from = 0;
    for (std::int64_t t = 0; t < 400; t += 60) {
      for (int i = 0; i < c.rows_per_instant; ++i) {
        Row r{t, {}};
        for (auto& v : r.values) v = value(random);
        if (c.rising) r.values[0] = t;
        rows.push_back(r);
        extremes.add(t, r.values);
      }
      // The window's start moves by 0 to 3 instants, never past the newest row.
      from = std::min<std::int64_t>(t, from + 60 * step(random));
      extremes.drop_before(from);
      ASSERT_FALSE(extremes.empty());
      const auto want = brute_force(rows, from);
      const auto got = extremes.extremes();
      EXPECT_EQ(got.max_usage, want.max_usage) << t;
      EXPECT_EQ(got.min_limit, want.min_limit) << t;
      EXPECT_EQ(got.max_limit, want.max_limit) << t;
    }
    if (c.spread == 0) { EXPECT_EQ(extremes.size(), 3 * kResourceCount) << "equal values keep one candidate each"; }
  }
}

TEST(WindowExtremes, DroppingEveryRowEmptiesIt) {
  WindowExtremes extremes;
  std::array<std::int64_t, kRowValues> v{};
  v[0] = 5;
  extremes.add(10, v);
  extremes.add(20, v);
  extremes.drop_before(20);
  EXPECT_FALSE(extremes.empty());
  extremes.drop_before(21);
  EXPECT_TRUE(extremes.empty());
  EXPECT_EQ(extremes.size(), 0u);
}

}  // namespace
}  // namespace tessaro::db
