// Tests of the compact account sums: the general accumulator's figures for the same rows, the
// rows they leave to it, and the overflow bound.
#include "db/queries/account_sums.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

namespace tessaro::db {
namespace {

using Row = std::array<std::int64_t, kRowValues>;

// Rows of small values with zeros among them (zero limits and weights included).
std::vector<std::pair<Row, std::int64_t>> random_rows(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<Row, std::int64_t>> rows(n);
  for (auto& [values, weight] : rows) {
    for (auto& v : values) v = rng() % 4 == 0 ? 0 : static_cast<std::int64_t>(rng() % 100000);
    weight = static_cast<std::int64_t>(rng() % 3 == 0 ? 1 : rng() % 61);
  }
  return rows;
}

void expect_same(const InProcess<GroupFigures>& a, const InProcess<GroupFigures>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(a.error(), b.error());
    return;
  }
  EXPECT_EQ(a->as_read(), b->as_read());
  EXPECT_EQ(a->maximum, b->maximum);
  EXPECT_EQ(a->limit, b->limit);
  EXPECT_EQ(a->any_faults, b->any_faults);
}

TEST(AccountSums, FiguresOfTheGeneralAccumulator) {
  for (const std::size_t n : {1u, 2u, 7u, 500u}) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      const auto rows = random_rows(n, seed);
      AccountSums sums;
      GroupAccumulator general;
      std::uint64_t high = 0;
      for (const auto& [values, weight] : rows) {
        ASSERT_TRUE(AccountSums::takes(values, weight));
        ASSERT_TRUE(sums.add(values, weight, high));
        ASSERT_TRUE(general.add(values, weight, true));
      }
      EXPECT_EQ(high >> 63, 0u);
      expect_same(sums.finish(7), general.finish(7));
      expect_same(sums.into_general().finish(7), general.finish(7));
    }
  }
}

// Rows split between two sums, or between the compact sums and the general accumulator, give the
// figures of all of them in one accumulator.
TEST(AccountSums, MergedPartsAreTheWhole) {
  const auto rows = random_rows(60, 9);
  GroupAccumulator whole;
  for (const auto& [values, weight] : rows) ASSERT_TRUE(whole.add(values, weight, true));
  for (const std::size_t split : {0u, 1u, 30u, 59u, 60u}) {
    AccountSums first, second;
    GroupAccumulator rest;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE((i < split ? first : second).add(rows[i].first, rows[i].second, high));
      if (i >= split) { ASSERT_TRUE(rest.add(rows[i].first, rows[i].second, true)); }
    }
    GroupAccumulator mixed = first.into_general();
    mixed.merge(rest);
    expect_same(mixed.finish(3), whole.finish(3));
    first.merge(second, high);
    EXPECT_EQ(high >> 63, 0u);
    expect_same(first.finish(3), whole.finish(3));
  }
}

TEST(AccountSums, LeavesRowsWithAValueBelowZeroToTheGeneralForm) {
  Row row{};
  EXPECT_TRUE(AccountSums::takes(row, 0));
  EXPECT_FALSE(AccountSums::takes(row, -1));
  for (std::size_t i = 0; i < kRowValues; ++i) {
    Row negative{};
    negative[i] = -1;
    EXPECT_FALSE(AccountSums::takes(negative, 1)) << i;
    negative[i] = INT64_MIN;
    EXPECT_FALSE(AccountSums::takes(negative, 1)) << i;
  }
  // An account without a row of its own adds nothing to the rows it is merged with.
  GroupAccumulator general;
  Row values{};
  values[0] = -5;
  values[1] = 10;
  ASSERT_TRUE(general.add(values, 1, true));
  GroupAccumulator merged = AccountSums().into_general();
  merged.merge(general);
  expect_same(merged.finish(1), general.finish(1));
}

TEST(AccountSums, SumsPast63BitsAndProductsPast64AreCaught) {
  struct Case {
    std::vector<std::pair<std::size_t, std::int64_t>> values;  // (position in the row, value), a row each
    std::int64_t weight;
    bool products_fit;
    bool sums_fit;
  };
  const std::vector<Case> cases{
      {{{0, INT64_MAX}}, 1, true, true},
      {{{0, INT64_MAX}, {0, 1}}, 1, true, false},                          // a usage sum
      {{{2, INT64_MAX / 2 + 1}, {2, INT64_MAX / 2 + 1}}, 1, true, false},  // a fault sum
      {{{0, INT64_MAX / 2}}, 2, true, true},
      {{{0, INT64_MAX / 2 + 1}}, 2, false, true},  // the engine's product is a REAL
      {{{0, 1}}, INT64_MAX, true, true},
      {{{0, 1}, {0, 1}}, INT64_MAX, true, false},  // the weights' sum
  };
  for (const auto& c : cases) {
    AccountSums sums;
    std::uint64_t high = 0;
    bool fit = true;
    for (const auto& [at, value] : c.values) {
      Row row{};
      row[at] = value;
      fit = fit && sums.add(row, c.weight, high);
    }
    EXPECT_EQ(fit, c.products_fit) << c.values.front().second;
    if (fit) { EXPECT_EQ(high >> 63 == 0, c.sums_fit) << c.values.front().second; }
  }
  // Two sums that each fit can pass the bound together, when merged.
  AccountSums a, b;
  std::uint64_t high = 0;
  Row row{};
  row[5] = INT64_MAX;
  ASSERT_TRUE(a.add(row, 1, high));
  ASSERT_TRUE(b.add(row, 1, high));
  ASSERT_EQ(high >> 63, 0u);
  a.merge(b, high);
  EXPECT_NE(high >> 63, 0u);
  // The fault total of sums that each fit.
  AccountSums c;
  Row faults{};
  faults[2] = INT64_MAX / 2 + 1;
  faults[5] = INT64_MAX / 2 + 1;
  high = 0;
  ASSERT_TRUE(c.add(faults, 1, high));
  ASSERT_EQ(high >> 63, 0u);
  EXPECT_EQ(c.finish(1), std::unexpected(Fallback::SumOverflow));
}

}  // namespace
}  // namespace tessaro::db
