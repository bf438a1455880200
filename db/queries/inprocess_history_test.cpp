// Tests of the in-process history on real SQLite files: buckets that truncate toward zero,
// per-bucket instant counts from both tables, the cap, and what it leaves to the statement.
#include "db/queries/inprocess_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/queries/test_database.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

using testing::identical;
using testing::statements_history_show;
using testing::TempStatsFile;

constexpr std::int64_t F = 1700002800;  // a multiple of 3600

std::string raw(std::int64_t id, std::int64_t created, std::int64_t cpu = 0, std::string_view server = "srv") {
  return fmt::format(
      "INSERT INTO qex_stats2_history (id, created, server_id, cpu, cpu_limit) VALUES ({}, {}, '{}', "
      "{}, 100);\n",
      id, created, server, cpu);
}

std::string hourly(std::int64_t id, std::int64_t created, std::int64_t time, std::int64_t cpu) {
  return fmt::format(
      "INSERT INTO qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit) VALUES ({}, "
      "{}, 'srv', {}, {}, 100);\n",
      id, created, time, cpu);
}

QueryParams history(std::int64_t id, std::int64_t from, std::int64_t to, std::int64_t unit, std::uint32_t limit = 0) {
  QueryParams p;
  p.id = id;
  p.server_id = "srv";
  p.from = from;
  p.to = to;
  p.time_unit = unit;
  p.limit = limit;
  return p;
}

InProcess<std::vector<UsageRecord>> in_process(StatsDb& db, const QueryParams& p) {
  auto range = find_aggregated_range(db, p);
  if (!range) return std::unexpected(Fallback::FailedScan);
  return history_in_process(dynamic_cast<SqliteBackend&>(db.backend()), p, *range);
}

struct Bucket {
  std::int64_t from;
  double cpu;
  bool operator==(const Bucket&) const = default;
};

std::vector<Bucket> buckets(const std::vector<UsageRecord>& records) {
  std::vector<Bucket> out;
  for (const auto& r : records) out.push_back({r.from, r.aCPU});
  return out;
}

TEST(HistoryInProcess, BucketsTruncateTowardZeroBeforeTheEpoch) {
  TempStatsFile f;
  f.exec(raw(0, -61) + raw(0, -59) + raw(0, -1) + raw(0, 0) + raw(7, -61, 600) + raw(7, -59, 300) + raw(7, -1, 100) +
         raw(7, 59, 800));
  StatsDb db = f.open();
  const QueryParams p = history(7, -3600, 3600, 60);
  const auto recs = in_process(db, p);
  ASSERT_TRUE(recs.has_value());
  // -61 falls in the bucket at -60; -59, -1, 0 and 59 all in the bucket at 0 (three instants there).
  EXPECT_EQ(buckets(*recs), (std::vector<Bucket>{{-60, 6}, {0, 4}}));
  auto statements = statements_history_show(db, p);
  ASSERT_TRUE(statements.has_value());
  EXPECT_TRUE(identical(*recs, *statements));
}

TEST(HistoryInProcess, InstantsPerBucketFromBothTablesAndTheNewestBucketsUpToTheCap) {
  TempStatsFile f;
  f.exec(raw(0, F + 60) + raw(0, F + 120) + raw(7, F + 60, 400) + raw(7, F + 120, 200) + raw(0, F + 4000) +
         raw(7, F + 4000, 99999) +  // inside the hourly span: not read
         hourly(0, F + 7199, 60, 0) + hourly(7, F + 7199, 30, 900) + hourly(7, F + 10799, 30, 500) +
         raw(7, F + 10900, 700) + raw(0, F + 10900, 0, "other"));
  StatsDb db = f.open();
  struct Case {
    std::int64_t unit;
    std::uint32_t limit;
    std::vector<Bucket> expected;
    bool hour_rows = false;
    std::vector<std::int64_t> ends{};  // the buckets' ends, where they are not start + width
  };
  const std::vector<Case> cases{
      // Hour buckets: 2 raw instants; the hourly row counts as one instant; no instant: divide by 1.
      {3600, 0, {{F, 3}, {F + 3600, 9}, {F + 7200, 5}, {F + 10800, 7}}},
      {3600, 2, {{F + 7200, 5}, {F + 10800, 7}}},
      {60, 0, {{F + 60, 4}, {F + 120, 2}, {F + 7140, 9}, {F + 10740, 5}, {F + 10860, 7}}},
      {86400, 1, {{F + 3600, 21}}},  // F + 3600 starts a day
      // Kept as hours, the hourly rows start where their hour starts and end an hour later.
      {60,
       0,
       {{F + 60, 4}, {F + 120, 2}, {F + 3600, 9}, {F + 7200, 5}, {F + 10860, 7}},
       true,
       {F + 120, F + 180, F + 7200, F + 10800, F + 10920}},
      {7, 0, {{F + 57, 4}, {F + 120, 2}, {F + 3600, 9}, {F + 7200, 5}, {F + 10900, 7}}, true, {}},
      {3600, 0, {{F, 3}, {F + 3600, 9}, {F + 7200, 5}, {F + 10800, 7}}, true},  // an hour: as always
  };
  for (const auto& c : cases) {
    QueryParams p = history(7, F, F + 11000, c.unit, c.limit);
    p.hour_rows = c.hour_rows;
    const auto recs = in_process(db, p);
    ASSERT_TRUE(recs.has_value());
    EXPECT_EQ(buckets(*recs), c.expected) << c.unit << " " << c.limit;
    if (!c.ends.empty()) {
      std::vector<std::int64_t> ends;
      for (const auto& r : *recs) ends.push_back(r.to);
      EXPECT_EQ(ends, c.ends) << c.unit;
    }
    auto statements = statements_history_show(db, p);
    ASSERT_TRUE(statements.has_value());
    EXPECT_TRUE(identical(*recs, *statements)) << c.unit << " " << c.limit;
  }
}

TEST(HistoryInProcess, LeavesToTheStatementWhatItCannotMatch) {
  TempStatsFile f;
  // An integer column keeps a REAL that has no integer value as it is.
  f.exec(raw(0, F + 60) + raw(7, F + 60, 400) + raw(8, F + 60, 400) +
         "UPDATE qex_stats2_history SET mem = 1.5 WHERE id = 8;"
         "INSERT INTO qex_stats2_history (id, created, server_id) VALUES (0, 1700002890.5, 'srv');");
  StatsDb db = f.open();
  struct Case {
    QueryParams params;
    std::optional<Fallback> fallback;  // none: computed in-process
  };
  const std::vector<Case> cases{
      {history(7, F, F + 600, 60), Fallback::NotAnInteger},  // an instant row's time is no INTEGER
      {history(8, F, F + 600, 60), Fallback::NotAnInteger},
      {history(7, F, F + 600, 0), Fallback::BucketWidthBelowOne},  // the statement divides by a zero width
      {history(7, F + 600, F + 1200, 60), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto mine = in_process(db, c.params);
    EXPECT_EQ(mine.has_value(), !c.fallback) << c.params.id.value_or(0);
    if (!mine && c.fallback) { EXPECT_EQ(mine.error(), *c.fallback) << c.params.id.value_or(0); }
    auto through_hook = history_show(db, c.params);
    auto statements = statements_history_show(db, c.params);
    ASSERT_TRUE(through_hook.has_value() && statements.has_value());
    EXPECT_TRUE(identical(*through_hook, *statements));
  }
}

}  // namespace
}  // namespace tessaro::db
