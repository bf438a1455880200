// Tests of the brell sample statement and its row conversion on a real SQLite file.
#include "db/queries/brell_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/queries/test_database.h"

namespace tessaro::db {
namespace {

constexpr std::string_view kHead =
    "SELECT ts, uid, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
    "limit_write_on_period_end, cause_of_restrict FROM qex_stats2_history_brell WHERE server_id = ";

BrellQueryParams brell_params() {
  BrellQueryParams p;
  p.server_id = "srv";
  p.from = 1700000000;
  p.to = 1700003600;
  return p;
}

TEST(BrellQuery, StatementVariants) {
  struct Case {
    DbType type;
    std::optional<std::int64_t> uid;
    std::optional<std::vector<std::int64_t>> uids;
    std::uint32_t limit;
    std::string expected;  // after kHead
  };
  using Uids = std::vector<std::int64_t>;
  const std::string window = " AND ts >= 1700000000 AND ts < 1700003600";
  const std::vector<Case> cases{
      {DbType::Sqlite, std::nullopt, std::nullopt, 0, "?" + window + " ORDER BY ts ASC LIMIT 100000"},
      {DbType::Mysql, std::nullopt, std::nullopt, 500000, "?" + window + " ORDER BY ts ASC LIMIT 100000"},
      {DbType::Postgres, std::nullopt, std::nullopt, 25, "$1" + window + " ORDER BY ts ASC LIMIT 25"},
      {DbType::Sqlite, std::nullopt, Uids{}, 0, "?" + window + " AND 1=0 ORDER BY ts ASC LIMIT 100000"},
      {DbType::Sqlite, std::nullopt, Uids{7, -8, 9}, 3, "?" + window + " AND uid IN (7,-8,9) ORDER BY ts ASC LIMIT 3"},
      {DbType::Sqlite, 42, Uids{7}, 0, "?" + window + " AND uid = 42 ORDER BY ts ASC LIMIT 100000"},
  };
  for (const auto& c : cases) {
    BrellQueryParams p = brell_params();
    p.uid = c.uid;
    p.uids = c.uids;
    p.limit = c.limit;
    EXPECT_EQ(build_brell_query(c.type, p), std::string(kHead) + c.expected);
  }
}

TEST(BrellQuery, ReadsSamplesInTimeOrderWithLenientValues) {
  testing::TempStatsFile f;
  const std::string ins =
      "INSERT INTO qex_stats2_history_brell (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
      "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict) VALUES ";
  f.exec(ins + "(1700000010, 101, 'srv', 1.5, 2, 0.25, 10, 20, 30, 1);" + ins +
         "(1700000005, 102, 'srv', 'n/a', 4, 5, 11, 'x', 31, 2);" + ins +
         "(1700000020, 101, 'other', 9, 9, 9, 9, 9, 9, 9);" + ins + "(1700003600, 101, 'srv', 9, 9, 9, 9, 9, 9, 9);" +
         ins + "(1700000030, 103, 'srv', 1, 1, 1, 1, 1, 1, 1);");
  StatsDb db = f.open();

  auto all = query_brell_history(db, brell_params());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  const BrellSample& first = (*all)[0];
  EXPECT_EQ(first.ts, 1700000005);
  EXPECT_EQ(first.uid, 102);
  EXPECT_DOUBLE_EQ(first.sum_cpu, 0);  // text reads as 0
  EXPECT_DOUBLE_EQ(first.sum_write, 4);
  EXPECT_EQ(first.limit_cpu_on_period_end, 11);
  EXPECT_EQ(first.limit_read_on_period_end, 0);
  EXPECT_EQ(first.cause_of_restrict, 2);
  const BrellSample& second = (*all)[1];
  EXPECT_EQ(second.ts, 1700000010);
  EXPECT_DOUBLE_EQ(second.sum_cpu, 1.5);
  EXPECT_DOUBLE_EQ(second.sum_read, 0.25);
  EXPECT_EQ(second.limit_write_on_period_end, 30);
  EXPECT_EQ((*all)[2].uid, 103);

  struct Case {
    std::optional<std::int64_t> uid;
    std::optional<std::vector<std::int64_t>> uids;
    std::uint32_t limit;
    std::vector<std::int64_t> ts;
  };
  const std::vector<Case> cases{
      {101, std::nullopt, 0, {1700000010}},
      {std::nullopt, std::vector<std::int64_t>{}, 0, {}},
      {std::nullopt, std::vector<std::int64_t>{103, 102}, 0, {1700000005, 1700000030}},
      {std::nullopt, std::nullopt, 2, {1700000005, 1700000010}},
  };
  for (const auto& c : cases) {
    BrellQueryParams p = brell_params();
    p.uid = c.uid;
    p.uids = c.uids;
    p.limit = c.limit;
    auto got = query_brell_history(db, p);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::int64_t> ts;
    for (const auto& s : *got) ts.push_back(s.ts);
    EXPECT_EQ(ts, c.ts);
  }
}

// Samples of two accounts, more than the ceiling would let through for one of them, with a tie at
// the latest time and a restricted sample.
void load_window_samples(const testing::TempStatsFile& f) {
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100049) "
      "INSERT INTO qex_stats2_history_brell (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
      "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict) "
      "SELECT 1700000000 + i / 30, 101, 'srv', 2.5, 1, 0.5, 100, 3, 4, CASE WHEN i % 1000 = 0 THEN 7 ELSE 0 END "
      "FROM n;";
  const std::string ins =
      "INSERT INTO qex_stats2_history_brell (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
      "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict) VALUES ";
  sql += ins + "(1700000000, 102, 'srv', 10, 2, 2, 50, 1, 1, 0);";
  sql += ins + "(1700000060, 102, 'srv', 20, 0, 0, 60, 1, 1, 1);";
  sql += ins + "(1700000060, 102, 'srv', 30, 4, 4, 70, 2, 0, 0);";  // the same latest time: the greater limits
  sql += ins + "(1700000060, 102, 'other', 99, 9, 9, 99, 9, 9, 9);";
  sql += ins + "(1700003600, 102, 'srv', 99, 9, 9, 99, 9, 9, 9);";  // at the window's end: outside
  f.exec(sql);
}

TEST(BrellWindows, EverySampleOfTheWindowPerAccountInProcessAndByStatement) {
  testing::TempStatsFile f;
  load_window_samples(f);
  StatsDb db = f.open();
  // key, samples, restricted, sum_cpu, sum_io, latest, limit_cpu, limit_read, limit_write
  const std::vector<BrellFigures> expected{{101, 100050, 101, 250125, 150075, 1700003334, 100, 3, 4},
                                           {102, 3, 1, 60, 12, 1700000060, 70, 2, 1}};
  for (const Evaluation& how : {Evaluation{}, testing::kByStatements}) {
    BrellQueryParams p = brell_params();
    p.limit = 1;  // a limit plays no part in the folded figures
    auto got = query_brell_windows(db, p, how);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, expected);
    p.uids = std::vector<std::int64_t>{102};
    got = query_brell_windows(db, p, how);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<BrellFigures>{expected[1]});
  }
  EXPECT_NEAR(expected[0].mean_cpu(), 2.5, 1e-12);
}

TEST(BrellBuckets, SamplesFoldIntoTheBucketTheyFallIn) {
  testing::TempStatsFile f;
  load_window_samples(f);
  StatsDb db = f.open();
  for (const Evaluation& how : {Evaluation{}, testing::kByStatements}) {
    BrellQueryParams p = brell_params();
    p.uid = 102;
    auto got = query_brell_buckets(
        db, p, [](std::int64_t ts) { return ts / 3600 * 3600; }, how);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].key, 1699999200);
    EXPECT_EQ((*got)[0].samples, 3);
    got = query_brell_buckets(
        db, p, [](std::int64_t ts) { return ts / 60 * 60; }, how);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], (BrellFigures{.key = 1699999980,
                                       .samples = 1,
                                       .sum_cpu = 10,
                                       .sum_io = 4,
                                       .latest = 1700000000,
                                       .limit_cpu = 50,
                                       .limit_read = 1,
                                       .limit_write = 1}));
    EXPECT_EQ((*got)[1].key, 1700000040);
    EXPECT_EQ((*got)[1].restricted, 1);
    p.uid = 101;
    got = query_brell_buckets(
        db, p, [](std::int64_t ts) { return ts / 60 * 60; }, how);
    ASSERT_TRUE(got.has_value());
    std::int64_t samples = 0;
    for (const auto& b : *got) samples += b.samples;
    EXPECT_EQ(samples, 100050) << "no ceiling";
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](auto& a, auto& b) { return a.key < b.key; }));
  }
}

TEST(BrellQuery, DatabaseFailureIsAnError) {
  testing::TempStatsFile f;
  f.exec("DROP TABLE qex_stats2_history_brell;");
  StatsDb db = f.open();
  auto got = query_brell_history(db, brell_params());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), core::ErrorKind::Database);
  auto windows = query_brell_windows(db, brell_params());
  ASSERT_FALSE(windows.has_value());
  EXPECT_EQ(windows.error().kind(), core::ErrorKind::Database);
  auto buckets = query_brell_buckets(db, brell_params(), [](std::int64_t ts) { return ts; });
  ASSERT_FALSE(buckets.has_value());
  EXPECT_EQ(buckets.error().kind(), core::ErrorKind::Database);
}

}  // namespace
}  // namespace tessaro::db
