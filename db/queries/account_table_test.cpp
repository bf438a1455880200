// Tests of the summary's account table: every account's figures as one general accumulator per
// account gives them, whatever the order of the rows, the split between tables and the values
// below 0; and the overflow that fails the whole summary.
#include "db/queries/account_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace tessaro::db {
namespace {

using Row = std::array<std::int64_t, kRowValues>;

struct Input {
  std::int64_t id;
  Row values;
  std::int64_t weight;
};

// Instants of the same accounts in the same order (as a collector writes them), with some
// accounts missing at some instants and, with `negative`, values below 0 now and then.
std::vector<Input> instants(std::size_t accounts, std::size_t count, bool negative, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Input> rows;
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t a = 0; a < accounts; ++a) {
      if (rng() % 5 == 0) continue;
      Input in{
          static_cast<std::int64_t>(a % 3 == 0 ? 1000000000 + a : 1001 + a), {}, static_cast<std::int64_t>(rng() % 61)};
      for (auto& v : in.values) v = static_cast<std::int64_t>(rng() % 1000);
      if (negative && rng() % 17 == 0) in.values[rng() % kRowValues] = -static_cast<std::int64_t>(rng() % 50);
      if (negative && rng() % 29 == 0) in.weight = -1;
      rows.push_back(in);
    }
  }
  return rows;
}

// The figures every account should have: one general accumulator each.
std::map<std::int64_t, GroupFigures> expected(const std::vector<Input>& rows, std::int64_t instants) {
  std::map<std::int64_t, GroupAccumulator> all;
  for (const Input& in : rows) EXPECT_TRUE(all[in.id].add(in.values, in.weight, true));
  std::map<std::int64_t, GroupFigures> out;
  for (const auto& [id, acc] : all) {
    auto f = acc.finish(instants);
    EXPECT_TRUE(f.has_value());
    if (f) out[id] = *f;
  }
  return out;
}

void expect_figures(AccountTable& table, const std::map<std::int64_t, GroupFigures>& want, std::int64_t instants) {
  ASSERT_TRUE(table.finish(instants).has_value());
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t slot = 0; slot < table.size(); ++slot) {
    const auto it = want.find(table.id(slot));
    ASSERT_NE(it, want.end()) << table.id(slot);
    EXPECT_EQ(table.figures(slot).as_read(), it->second.as_read()) << table.id(slot);
    EXPECT_EQ(table.figures(slot).any_faults, it->second.any_faults) << table.id(slot);
  }
}

TEST(AccountTable, SlotsInOrderOfFirstRowsWhateverTheOrder) {
  AccountTable table;
  const Row zero{};
  for (const std::int64_t id : {7, 3, 7, 9, 3, 1, 9, 7}) ASSERT_TRUE(table.add(id, zero, 1));
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.id(0), 7);
  EXPECT_EQ(table.id(1), 3);
  EXPECT_EQ(table.id(2), 9);
  EXPECT_EQ(table.id(3), 1);
}

TEST(AccountTable, EveryAccountsFiguresWithOrWithoutValuesBelowZero) {
  for (const bool negative : {false, true}) {
    for (const std::size_t accounts : {1u, 3u, 700u, 3000u}) {
      SCOPED_TRACE(::testing::Message() << accounts << " accounts" << (negative ? ", values below 0" : ""));
      auto rows = instants(accounts, 6, negative, accounts);
      const auto want = expected(rows, 6);
      AccountTable in_order;
      for (const Input& in : rows) ASSERT_TRUE(in_order.add(in.id, in.values, in.weight));
      expect_figures(in_order, want, 6);
      // The same rows shuffled, into a table with room reserved up front.
      std::shuffle(rows.begin(), rows.end(), std::mt19937_64(3));
      AccountTable shuffled(accounts);
      for (const Input& in : rows) ASSERT_TRUE(shuffled.add(in.id, in.values, in.weight));
      expect_figures(shuffled, want, 6);
    }
  }
}

// Rows read by three threads into tables of their own, merged: the figures of one table.
TEST(AccountTable, MergedTablesAreOneTable) {
  for (const bool negative : {false, true}) {
    const auto rows = instants(500, 9, negative, 11);
    const auto want = expected(rows, 9);
    std::vector<AccountTable> parts(3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Runs of consecutive rows, as time pieces give them.
      ASSERT_TRUE(parts[i / 300 % 3].add(rows[i].id, rows[i].values, rows[i].weight));
    }
    parts[0].merge(parts[1]);
    parts[0].merge(parts[2]);
    expect_figures(parts[0], want, 9);
  }
}

TEST(AccountTable, AnOverflowInAnyAccountFailsTheWhole) {
  Row big{};
  big[0] = INT64_MAX;
  Row one{};
  one[0] = 1;
  {
    AccountTable table;
    ASSERT_TRUE(table.add(1, big, 1));
    ASSERT_TRUE(table.add(2, one, 1));
    ASSERT_TRUE(table.add(1, one, 1));
    EXPECT_EQ(table.finish(1), std::unexpected(Fallback::SumOverflow));
  }
  {
    // Each table's sum fits; merged they do not.
    AccountTable c, d;
    ASSERT_TRUE(c.add(1, big, 1));
    ASSERT_TRUE(d.add(1, one, 1));
    ASSERT_EQ(c.size(), 1u);
    c.merge(d);
    EXPECT_EQ(c.finish(1), std::unexpected(Fallback::SumOverflow));
  }
  {
    // A sum that only passes the bound together with a row holding a value below 0: the
    // magnitudes decide, as on one accumulator.
    AccountTable table;
    Row negative{};
    negative[0] = INT64_MIN + 1;
    negative[1] = -1;
    ASSERT_TRUE(table.add(1, one, 1));
    ASSERT_TRUE(table.add(1, negative, 1));
    EXPECT_EQ(table.finish(1), std::unexpected(Fallback::SumOverflow));
  }
  {
    AccountTable table;  // a usage times its weight past 64 bits
    Row half{};
    half[0] = INT64_MAX / 2 + 1;
    EXPECT_FALSE(table.add(1, half, 2));
  }
}

}  // namespace
}  // namespace tessaro::db
