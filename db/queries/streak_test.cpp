// Tests of the streaks on real SQLite files, computed both in-process and by the statement:
// buckets across the raw/hourly boundary (an hourly row is the bucket of its hour's start), the
// threshold and the fewest buckets, averages divided by the bucket's instants, the statement's
// text, and the summary of the accounts with a streak.
#include "db/queries/streak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/queries/inprocess_streak.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

using testing::TempStatsFile;

constexpr std::int64_t D = 1709251200;  // 2024-03-01 00:00:00 UTC, a multiple of a day
constexpr std::int64_t kDay = 86400;

// A row with `columns` set to `values` (the others 0); an hourly row stands for 60 samples.
std::string row(std::string_view table, std::int64_t id, std::int64_t created, std::string_view columns,
                std::string_view values) {
  const bool hourly = table == "qex_stats2_history_x60";
  const std::string_view comma = columns.empty() ? "" : ", ";
  return fmt::format("INSERT INTO {} (id, created, server_id{}{}{}) VALUES ({}, {}, 'srv'{}{}{});\n", table,
                     hourly ? ", time" : "", comma, columns, id, created, hourly ? ", 60" : "", comma, values);
}
std::string raw(std::int64_t id, std::int64_t created, std::string_view columns = "", std::string_view values = "") {
  return row("qex_stats2_history", id, created, columns, values);
}
std::string hourly(std::int64_t id, std::int64_t created, std::string_view columns = "", std::string_view values = "") {
  return row("qex_stats2_history_x60", id, created, columns, values);
}

StreakParams streak(std::int64_t from, std::int64_t to, std::int64_t width, std::int64_t at_least) {
  StreakParams p;
  p.report = testing::window_params(from, to);
  p.report.by_fault = FaultFilter{true, {}, 1};
  p.width = width;
  p.at_least = at_least;
  return p;
}

// The streaks both ways, which must agree.
std::vector<StreakRow> streaks(StatsDb& db, const StreakParams& p) {
  const auto range = find_aggregated_range(db, p.report);
  EXPECT_TRUE(range.has_value());
  const auto mine = streaks_in_process(testing::sqlite_of(db), p, range.value_or(std::nullopt));
  const auto statement = read_streaks(db, p, testing::kByStatements);
  EXPECT_TRUE(mine.has_value());
  EXPECT_TRUE(statement.has_value()) << (statement ? "" : statement.error().message());
  if (!mine || !statement) return {};
  EXPECT_EQ(*mine, *statement);
  return *mine;
}

TEST(Streak, AcrossTheRawAndHourlyBoundary) {
  TempStatsFile f;
  f.exec(
      // Day 0: a raw fault before the hourly span, two hourly ones; the row stamped at midnight
      // stands for 23:00:01 .. 00:00:00 and so belongs to day 0.
      raw(7, D + 60, "iops_fault", "1") + hourly(7, D + 7199, "cpu_fault", "2") +
      hourly(7, D + kDay, "cpu_fault", "1") + hourly(8, D + kDay, "mep_fault", "1") +
      // Day 1: inside the span a raw row is never read (the hourly row stands for its hour).
      hourly(7, D + kDay + 7199) + raw(7, D + kDay + 100, "cpu_fault", "50") +
      // Day 2: after the span, raw rows again.
      raw(7, 2 * kDay + D + 7300, "mep_fault", "1") + raw(9, 2 * kDay + D + 7300, "memphy_fault", "3"));
  StatsDb db = f.open();
  const auto p = streak(D, D + 3 * kDay, kDay, 1);
  EXPECT_EQ(streaks(db, p),
            (std::vector<StreakRow>{{7, 2, D, D + 2 * kDay}, {8, 1, D, D}, {9, 1, D + 2 * kDay, D + 2 * kDay}}));
  // At least two of the buckets; at least four faults in one.
  EXPECT_EQ(streaks(db, streak(D, D + 3 * kDay, kDay, 2)), (std::vector<StreakRow>{{7, 2, D, D + 2 * kDay}}));
  auto four = streak(D, D + 3 * kDay, kDay, 1);
  four.report.by_fault->threshold = 4;
  EXPECT_EQ(streaks(db, four), (std::vector<StreakRow>{{7, 1, D, D}}));
  // One resource's faults only; and hourly buckets.
  auto pmem = streak(D, D + 3 * kDay, kDay, 1);
  pmem.report.by_fault = testing::fault_filter(std::vector<std::string>{"pmem"}, 1);
  EXPECT_EQ(streaks(db, pmem), (std::vector<StreakRow>{{9, 1, D + 2 * kDay, D + 2 * kDay}}));
  EXPECT_EQ(streaks(db, streak(D, D + 3 * kDay, 3600, 3)), (std::vector<StreakRow>{{7, 4, D, D + 2 * kDay + 7200}}));
}

TEST(Streak, AveragesDivideByTheBucketsInstants) {
  TempStatsFile f;
  std::string sql;
  for (std::int64_t t = D; t < D + 1800; t += 60) {
    sql += raw(0, t);
    const std::int64_t minute = (t - D) / 60;
    // Ten-minute buckets: at 95 % of the limit in the first two; in the third at 100 % but present
    // at only half of its instants, so its average is 50 %.
    if (minute < 20) sql += raw(9, t, "cpu, cpu_limit", "95, 100");
    if (minute >= 20 && minute % 2 == 0) sql += raw(9, t, "cpu, cpu_limit", "100, 100");
  }
  f.exec(sql);
  StatsDb db = f.open();
  auto p = streak(D, D + 1800, 600, 1);
  p.report.by_fault.reset();
  p.report.by_usage = testing::usage_filter(std::vector<std::string>{"cpu"}, 0.9);
  EXPECT_EQ(streaks(db, p), (std::vector<StreakRow>{{9, 2, D, D + 600}}));
  p.report.by_usage->ratio = 0.5;
  EXPECT_EQ(streaks(db, p), (std::vector<StreakRow>{{9, 3, D, D + 1200}}));
}

TEST(Streak, TheStatementsText) {
  auto p = streak(D, D + 3600, 600, 2);
  p.report.by_usage = testing::usage_filter(std::vector<std::string>{"cpu"}, 0.9);
  p.report.ids = std::vector<std::int64_t>{7, 9};
  const SqlStatement st = build_streak_query(DbType::Postgres, p, AggregatedRange{D + 600, D + 1799});
  EXPECT_EQ(
      st.sql,
      "SELECT id, COUNT(*) AS buckets, MIN(bucket) AS first_bucket, MAX(bucket) AS last_bucket FROM (SELECT id, "
      "FLOOR(at / 600) * 600 AS bucket FROM (SELECT id, created AS at, cpu, cpu_limit, cpu_fault, mep, "
      "mep_limit, mep_fault, mem, mem_limit, mem_fault, memphy, lmemphy, memphy_fault, nproc, lnproc, "
      "nproc_fault, io, io_limit, io_fault, iops, liops, iops_fault, 1 AS time FROM qex_stats2_history WHERE "
      "server_id = $1 AND created >= 1709251200 AND created < 1709254800 AND NOT (created >= 1709251800 AND "
      "created <= 1709252999) AND id IN (7,9) UNION ALL SELECT id, created - 3599 AS at, cpu, cpu_limit, "
      "cpu_fault, mep, mep_limit, mep_fault, mem, mem_limit, mem_fault, memphy, lmemphy, memphy_fault, nproc, "
      "lnproc, nproc_fault, io, io_limit, io_fault, iops, liops, iops_fault, time FROM qex_stats2_history_x60 "
      "WHERE server_id = $2 AND created >= 1709251800 AND created <= 1709252999 AND id IN (7,9)) AS data LEFT "
      "JOIN (SELECT FLOOR(created / 600) * 600 AS instant_bucket, COUNT(*) AS tc FROM qex_stats2_history WHERE "
      "id = 0 AND server_id = $3 AND created >= 1709251200 AND created < 1709254800 GROUP BY instant_bucket) AS "
      "instants ON FLOOR(at / 600) * 600 = instants.instant_bucket WHERE id != 0 GROUP BY id, bucket, "
      "instants.tc HAVING ((CAST(SUM(cpu * time) AS DOUBLE PRECISION) / COALESCE(instants.tc, 1)) / NULLIF(CASE WHEN "
      "MIN(cpu_limit) > 0 THEN MAX(cpu_limit) ELSE 0 END, 0) >= 0.9) AND (SUM(cpu_fault) + SUM(mep_fault) + "
      "SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(nproc_fault) + SUM(iops_fault) >= 1)) AS kept "
      "GROUP BY id HAVING COUNT(*) >= 2 ORDER BY id");
  EXPECT_EQ(st.binds, (std::vector<std::string>{"srv", "srv", "srv"}));
}

TEST(Streak, TheSummaryOfTheAccountsWithAStreak) {
  TempStatsFile f;
  f.exec(raw(0, D) + raw(0, D + 60) + raw(7, D, "cpu, cpu_limit, cpu_fault", "200, 400, 1") +
         raw(7, D + 60, "cpu", "100") + raw(8, D, "cpu", "300") + raw(9, D + 60, "mep_fault", "2"));
  StatsDb db = f.open();
  auto p = streak(D, D + 120, 60, 1);
  p.report.order_by = testing::sort_key("aCPU");
  for (const Evaluation& how : {Evaluation{}, testing::kByStatements}) {
    const auto report = read_streak_report(db, p, how);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->streaks, (std::vector<StreakRow>{{7, 1, D, D}, {9, 1, D + 60, D + 60}}));
    // Account 8 has no fault: not in the report; the others by the summary's order.
    ASSERT_EQ(report->records.size(), 2u);
    EXPECT_EQ(report->records[0].id, 7);
    EXPECT_DOUBLE_EQ(report->records[0].aCPU, 1.5);  // (200 + 100) / 2 instants, in cores
    EXPECT_DOUBLE_EQ(report->records[0].CPUf, 1);
    EXPECT_EQ(report->records[1].id, 9);
  }
}

}  // namespace
}  // namespace tessaro::db
