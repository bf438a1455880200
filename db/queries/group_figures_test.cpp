// Tests of the in-process group figures: the statements' rules and the overflow guard.
#include "db/queries/group_figures.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace tessaro::db {
namespace {

using Row = std::array<std::int64_t, kRowValues>;

// A row whose resource r has the given usage, limit and fault and whose others are 0.
Row row(std::size_t r, std::int64_t usage, std::int64_t limit, std::int64_t fault = 0) {
  Row v{};
  v[3 * r] = usage;
  v[3 * r + 1] = limit;
  v[3 * r + 2] = fault;
  return v;
}

TEST(CheckedSum, ExactOnlyWhenNoOrderOfAdditionsCanOverflow) {
  struct Case {
    std::vector<std::int64_t> values;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases{
      {{}, 0},
      {{5, -7, 3}, 1},
      {{INT64_MAX}, INT64_MAX},
      {{INT64_MAX - 1, 1}, INT64_MAX},
      // SQLite fails "max, 1, -5" and passes "max, -5, 1": both are refused, whatever the order.
      {{INT64_MAX, 1, -5}, std::nullopt},
      {{INT64_MAX, -5, 1}, std::nullopt},
      {{INT64_MIN}, std::nullopt},  // a magnitude of 2^63 is past the bound
      {{INT64_MIN + 1, -1}, std::nullopt},
      {{INT64_MAX, INT64_MAX, INT64_MAX}, std::nullopt},  // the magnitude itself wraps
  };
  for (const auto& c : cases) {
    CheckedSum s;
    for (const auto v : c.values) s.add(v);
    EXPECT_EQ(s.exact(), c.expected) << ::testing::PrintToString(c.values);
  }
}

TEST(GroupAccumulator, WeightedAveragesMaximaLimitsAndFaults) {
  GroupAccumulator g;
  ASSERT_TRUE(g.add(row(0, 100, 200, 1), 1, true));
  ASSERT_TRUE(g.add(row(0, 300, 400, 2), 60, true));  // an hourly row weighs its `time`
  Row third = row(0, 100, 400);
  third[6] = -5;  // VMem usage; its limit 0 makes the group's VMem limit 0
  ASSERT_TRUE(g.add(third, 1, true));
  const auto f = g.finish(4);
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->average[0], (100 + 300 * 60 + 100) / 4.0);
  EXPECT_EQ(f->maximum[0], 300);
  EXPECT_EQ(f->limit[0], 400);
  EXPECT_EQ(f->faults[0], 3);
  EXPECT_EQ(f->any_faults, 3);
  EXPECT_EQ(f->limit[2], 0);
  EXPECT_EQ(f->maximum[2], 0);  // the maximum of 0 (the first rows) and -5
  EXPECT_DOUBLE_EQ(f->average[2], -5 / 4.0);
  const auto read = f->as_read();
  EXPECT_EQ(read[0], f->average[0]);
  EXPECT_EQ(read[1], 300.0);
  EXPECT_EQ(read[2], 400.0);
  EXPECT_EQ(read[3], 3.0);
  EXPECT_EQ(read[28], 3.0);
}

TEST(GroupAccumulator, MaximumIsZeroWhenTheWeightsSumToZeroOrLess) {
  for (const std::int64_t weight : {0, -3}) {
    GroupAccumulator g;
    ASSERT_TRUE(g.add(row(1, 7, 10), weight, false));
    const auto f = g.finish(1);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->maximum[1], 0) << weight;
    EXPECT_DOUBLE_EQ(f->average[1], 7.0) << weight;  // the history's plain sum ignores the weight
  }
}

TEST(GroupAccumulator, RefusesWhatTheEngineWouldComputeDifferently) {
  {
    GroupAccumulator g;  // usage * time past 64 bits: SQLite multiplies in floating point
    EXPECT_FALSE(g.add(row(0, INT64_MAX / 2, 1), 3, true));
  }
  {
    GroupAccumulator g;  // the same row unweighted is fine
    EXPECT_TRUE(g.add(row(0, INT64_MAX / 2, 1), 3, false));
    EXPECT_TRUE(g.finish(1).has_value());
  }
  {
    GroupAccumulator g;  // a fault sum that could overflow fails the statement
    ASSERT_TRUE(g.add(row(4, 0, 1, INT64_MAX), 1, true));
    ASSERT_TRUE(g.add(row(4, 0, 1, 1), 1, true));
    EXPECT_EQ(g.finish(1), std::unexpected(Fallback::SumOverflow));
  }
  {
    GroupAccumulator g;  // each fault sum fits, their total does not: SQLite turns it into a REAL
    Row v{};
    v[2] = INT64_MAX / 2 + 1;
    v[5] = INT64_MAX / 2 + 1;
    ASSERT_TRUE(g.add(v, 1, true));
    EXPECT_EQ(g.finish(1), std::unexpected(Fallback::SumOverflow));
  }
  {
    GroupAccumulator g;  // the weights' sum decides the maxima, so it must be exact too
    ASSERT_TRUE(g.add(row(0, 1, 1), INT64_MAX, false));
    ASSERT_TRUE(g.add(row(0, 1, 1), 1, false));
    EXPECT_EQ(g.finish(1), std::unexpected(Fallback::SumOverflow));
  }
}

// Rows added to two accumulators and merged give what one accumulator of all of them gives,
// including the guards (an overflow spread over both halves is still refused).
TEST(GroupAccumulator, MergedHalvesAreTheWhole) {
  std::vector<std::pair<Row, std::int64_t>> rows{
      {row(0, 100, 200, 1), 1},         {row(0, 300, 400, 2), 60}, {row(2, -5, 0), 1},
      {row(4, 7, 9, INT64_MAX / 4), 1}, {row(1, 9, 10, 3), 0},     {row(0, 1, 500), 1},
      {row(4, 1, 9, INT64_MAX / 4), 1}, {row(6, 2, 3), -4},
  };
  for (std::size_t split = 0; split <= rows.size(); ++split) {
    for (const bool third_fault : {false, true}) {
      auto all = rows;
      // The fault sum's magnitude then passes 63 bits.
      if (third_fault) all.push_back({row(4, 0, 9, INT64_MAX / 2 + 10), 1});
      GroupAccumulator whole, first, second;
      for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(whole.add(all[i].first, all[i].second, true));
        ASSERT_TRUE((i < split ? first : second).add(all[i].first, all[i].second, true));
      }
      first.merge(second);
      const auto expected = whole.finish(3);
      const auto merged = first.finish(3);
      ASSERT_EQ(merged.has_value(), expected.has_value()) << split;
      if (!expected) {
        EXPECT_EQ(merged.error(), expected.error());
        continue;
      }
      EXPECT_EQ(merged->as_read(), expected->as_read()) << split;
      EXPECT_EQ(merged->any_faults, expected->any_faults) << split;
    }
  }
}

TEST(CompareNumber, IntegersAndRealsCompareExactly) {
  const std::int64_t big = (std::int64_t{1} << 53) + 1;  // not a double
  EXPECT_GT(compare_number(big, SqlNumber{true, 0, 9007199254740992.0}), 0);
  EXPECT_EQ(compare_number(std::int64_t{3}, SqlNumber{true, 0, 3.0}), 0);
  EXPECT_LT(compare_number(std::int64_t{2}, SqlNumber{true, 0, 2.5}), 0);
  EXPECT_EQ(compare_number(std::int64_t{4}, SqlNumber{false, 4, 0}), 0);
  EXPECT_LT(compare_number(9007199254740992.0, SqlNumber{false, big, 0}), 0);
  EXPECT_GT(compare_number(0.9000000000000001, SqlNumber{true, 0, 0.9}), 0);
  EXPECT_EQ(compare_number(1.0, SqlNumber{false, 1, 0}), 0);
}

}  // namespace
}  // namespace tessaro::db
