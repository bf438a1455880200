// Tests of the sliding summary on real SQLite files: a collector's minutes appended between
// refreshes, windows of the hourly table moved across hours, every other move, rows changed or
// committed late behind its back, and odd values; every refresh's records must be those of a
// fresh in-process summary of the same window, byte for byte.
#include "db/queries/sliding_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/queries/inprocess_summary.h"
#include "db/queries/row_scan.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"
#include "tools/sample_model.h"
#include "tools/sample_sinks.h"

namespace tessaro::db {
namespace {

using testing::identical;
using testing::TempStatsFile;

constexpr std::int64_t kStart = 1710000000 - 1710000000 % 3600;
constexpr int kAccounts = 12;

// The collector's rows of one sampling instant: the instant row, then a row per account present
// (one account in four skips one instant in three); account 1003's CPU limit changes at times.
std::string instant_rows(std::int64_t t, std::mt19937_64& random) {
  std::string sql = fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (0, {}, 'srv');\n", t);
  std::uniform_int_distribution<std::int64_t> usage(0, 250);
  std::uniform_int_distribution<int> fault(0, 9);
  for (int a = 0; a < kAccounts; ++a) {
    const std::int64_t id = 1001 + a;
    if (a % 4 == 3 && (t / 60) % 3 == 0) continue;
    std::string values;
    for (const Resource& r : kResources) {
      const std::int64_t limit = r.name == "cpu" && id == 1003 ? 100 + 50 * ((t / 300) % 2) : 200;
      values += fmt::format(", {}, {}, {}", usage(random), limit, fault(random) == 0 ? 1 : 0);
    }
    std::string columns;
    for (const Resource& r : kResources)
      columns += fmt::format(", {}, {}, {}", r.usage_column, r.limit_column, r.fault_column);
    sql += fmt::format("INSERT INTO qex_stats2_history (id, created, server_id{}) VALUES ({}, {}, 'srv'{});\n", columns,
                       id, t, values);
  }
  return sql;
}

// The sort keys, filters, limits and account lists a view may ask for, one per refresh.
QueryParams variant(std::size_t i, std::int64_t from, std::int64_t to) {
  static const std::vector<std::string> orders{"aCPU", "mCPU", "lCPU", "anyF", "aIO", "mIOPS", "EPf"};
  static const std::vector<std::uint32_t> limits{0, 5, 0, 1};
  static const std::vector<std::optional<testing::Names>> faults{std::nullopt, testing::Names{"any"}, std::nullopt};
  QueryParams p = testing::window_params(from, to);
  p.order_by = testing::sort_key(orders[i % orders.size()]);
  p.limit = limits[i % limits.size()];
  p.by_fault = testing::fault_filter(faults[i % faults.size()], 1);
  if (i % 5 == 4) p.by_usage = testing::usage_filter(testing::Names{"cpu"}, 0.4);
  return p;
}

InProcess<std::vector<UsageRecord>> fresh(SqliteBackend& db, const QueryParams& p) {
  const auto range = scan_aggregated_range(db, p);
  if (!range) return std::unexpected(range.error());
  return summary_in_process(db, p, *range);
}

// A refresh gives the fresh summary's records (or the same reason to leave it to the statements).
void expect_fresh(SlidingSummary& sliding, SqliteBackend& db, const QueryParams& p, const std::string& where) {
  const auto mine = sliding.refresh(db, p);
  const auto want = fresh(db, p);
  ASSERT_EQ(mine.has_value(), want.has_value()) << where << (mine ? "" : fallback_text(mine.error()));
  if (!mine) {
    EXPECT_EQ(mine.error(), want.error()) << where;
    return;
  }
  ASSERT_TRUE(identical(*mine, *want)) << where << ": " << mine->size() << " against " << want->size() << " records";
}

class Collector {
 public:
  explicit Collector(const TempStatsFile& file) : file_(file) {}
  std::int64_t append() {
    file_.exec(instant_rows(next_, random_));
    next_ += 60;
    return next_ - 60;
  }

 private:
  const TempStatsFile& file_;
  std::int64_t next_ = kStart;
  std::mt19937_64 random_{7};
};

// A file holding `minutes` of a collector's instants, opened, with a sliding summary to follow it.
struct Followed {
  explicit Followed(int minutes) : collector(file) {
    for (int i = 0; i < minutes; ++i) collector.append();
    db.emplace(file.open());
  }
  SqliteBackend& sqlite() { return testing::sqlite_of(*db); }
  TempStatsFile file;
  Collector collector;
  std::optional<StatsDb> db;
  SlidingSummary sliding;
};

TEST(SlidingSummary, FollowsACollectorMinuteByMinute) {
  Followed f(12);
  auto& [file, collector, db, sliding] = f;
  auto& sqlite = f.sqlite();
  for (std::size_t step = 0; step < 40; ++step) {
    const std::int64_t newest = collector.append();
    const QueryParams p = variant(step, newest + 1 - 600, newest + 1);
    expect_fresh(sliding, sqlite, p, fmt::format("step {}", step));
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(sliding.last_read(), step == 0 ? SlideRead::Whole : SlideRead::Ends) << step;
    // Another order or filter of the same window reads nothing but the instants.
    expect_fresh(sliding, sqlite, variant(step + 1, p.from, p.to), fmt::format("step {}, again", step));
    EXPECT_EQ(sliding.last_read(), SlideRead::Nothing) << step;
  }
}

TEST(SlidingSummary, WindowsOfTheHourlyTableFollowTheirSpan) {
  TempStatsFile file;
  tools::SampleOptions o;
  o.accounts = 10;
  o.days = 2;
  o.raw_days = 2;
  o.server_id = "srv";
  o.now = kStart + 2 * 3600;
  auto writer =
      tools::SqliteSampleWriter::create(file.path().parent_path() / "gen.db", TempStatsFile::fixture_schema());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(tools::generate_sample(o, **writer).has_value());
  ASSERT_TRUE((*writer)->finish().has_value());
  file.exec(
      fmt::format("ATTACH '{}' AS g; INSERT INTO qex_stats2_history SELECT * FROM g.qex_stats2_history;"
                  "INSERT INTO qex_stats2_history_x60 SELECT * FROM g.qex_stats2_history_x60;",
                  (file.path().parent_path() / "gen.db").string()));
  StatsDb db = file.open();
  auto& sqlite = testing::sqlite_of(db);
  SlidingSummary sliding;
  int slid = 0, whole = 0;
  // A day's window, moved a minute at a time across two hour boundaries.
  for (std::int64_t end = kStart + 1800; end <= kStart + 2 * 3600 - 1800 + 3600; end += 60) {
    expect_fresh(sliding, sqlite, variant(static_cast<std::size_t>(end / 60), end - 86400, end),
                 fmt::format("{}", end));
    if (::testing::Test::HasFatalFailure()) return;
    (sliding.last_read() == SlideRead::Ends ? slid : whole) += 1;
  }
  EXPECT_GT(slid, 100) << "most minutes move the raw ends only";
  EXPECT_GE(whole, 3) << "the first read and every change of the hourly span read the whole window";
}

TEST(SlidingSummary, AnyOtherMoveReadsTheWholeWindow) {
  Followed f(29);
  const std::int64_t newest = f.collector.append();
  auto& sqlite = f.sqlite();
  struct Move {
    const char* name;
    std::int64_t from, to;
    std::optional<std::vector<std::int64_t>> ids;
  };
  const std::int64_t end = newest + 1;
  const std::vector<Move> moves{
      {"back a minute", end - 660, end - 60, std::nullopt},
      {"a longer window", end - 1200, end, std::nullopt},
      {"past the old end", end + 600, end + 1200, std::nullopt},
      {"other accounts", end - 600, end, std::vector<std::int64_t>{1002, 1005}},
  };
  for (const Move& m : moves) {
    SlidingSummary sliding;
    expect_fresh(sliding, sqlite, testing::window_params(end - 600, end), m.name);
    QueryParams p = testing::window_params(m.from, m.to);
    p.ids = m.ids;
    expect_fresh(sliding, sqlite, p, m.name);
    EXPECT_EQ(sliding.last_read(), SlideRead::Whole) << m.name;
  }
}

TEST(SlidingSummary, RowsChangedBehindItsBackAreReadAgain) {
  struct Change {
    const char* name;
    std::string sql;  // applied after a refresh of [first + 1, first + 601)
  };
  const std::int64_t first = kStart + 60;
  const std::vector<Change> changes{
      {"a leaving row changed", fmt::format("UPDATE qex_stats2_history SET cpu = cpu + 7 WHERE id = 1002 AND "
                                            "created = {};",
                                            first + 60)},
      {"a leaving row deleted",
       fmt::format("DELETE FROM qex_stats2_history WHERE id = 1001 AND created = {};", first + 60)},
      {"a row committed late", fmt::format("INSERT INTO qex_stats2_history (id, created, server_id, cpu) VALUES "
                                           "(1999, {}, 'srv', 40);",
                                           first + 600)},
      // A collector that moves a finished hour into the hourly table (the window's first minutes).
      {"an hour moved", fmt::format("INSERT INTO qex_stats2_history_x60 (id, created, server_id, time, cpu) "
                                    "SELECT id, {0}, 'srv', COUNT(*), SUM(cpu) / COUNT(*) FROM qex_stats2_history "
                                    "WHERE id <> 0 AND created <= {0} GROUP BY id;"
                                    "DELETE FROM qex_stats2_history WHERE id <> 0 AND created <= {0};",
                                    first + 240)},
  };
  for (const Change& c : changes) {
    Followed f(11);
    auto& [file, collector, db, sliding] = f;
    auto& sqlite = f.sqlite();
    expect_fresh(sliding, sqlite, testing::window_params(first + 1, first + 601), c.name);
    file.exec(c.sql);
    collector.append();
    expect_fresh(sliding, sqlite, testing::window_params(first + 61, first + 661), c.name);
    EXPECT_EQ(sliding.last_read(), SlideRead::Whole) << c.name;
  }
}

TEST(SlidingSummary, AnHourMovedIntoTheHourlyTableIsReadAgainAtOnce) {
  // The same window read again (a key, not a new minute) after the collector moved the window's
  // first minutes, as part of a finished hour, into the hourly table.
  Followed f(11);
  auto& sqlite = f.sqlite();
  expect_fresh(f.sliding, sqlite, testing::window_params(kStart + 1, kStart + 601), "first");
  f.collector.append();
  const QueryParams p = testing::window_params(kStart + 61, kStart + 661);
  expect_fresh(f.sliding, sqlite, p, "a minute later");
  ASSERT_EQ(f.sliding.last_read(), SlideRead::Ends);
  f.file.exec(
      fmt::format("INSERT INTO qex_stats2_history_x60 (id, created, server_id, time, cpu) SELECT id, {0}, "
                  "'srv', COUNT(*), SUM(cpu) / COUNT(*) FROM qex_stats2_history WHERE id <> 0 AND created <= {0} "
                  "GROUP BY id; DELETE FROM qex_stats2_history WHERE id <> 0 AND created <= {0};",
                  kStart + 240));
  expect_fresh(f.sliding, sqlite, p, "after");
  EXPECT_EQ(f.sliding.last_read(), SlideRead::Whole);
}

TEST(SlidingSummary, SumsPastTheEdgeFailOnlyWhileInTheWindow) {
  TempStatsFile file;
  Collector collector(file);
  for (int i = 0; i < 3; ++i) collector.append();
  file.exec(
      fmt::format("UPDATE qex_stats2_history SET cpu = 5000000000000000000 WHERE id = 1001 AND created IN ({}, {});",
                  kStart + 60, kStart + 120));
  for (int i = 0; i < 10; ++i) collector.append();
  StatsDb db = file.open();
  auto& sqlite = testing::sqlite_of(db);
  SlidingSummary sliding;
  std::vector<SlideRead> reads;
  for (std::int64_t from = kStart; from <= kStart + 300; from += 60) {
    expect_fresh(sliding, sqlite, testing::window_params(from, from + 360), fmt::format("{}", from));
    reads.push_back(sliding.last_read());
  }
  EXPECT_EQ(reads.back(), SlideRead::Ends) << "the failed windows kept the figures";
  EXPECT_FALSE(sliding.refresh(sqlite, testing::window_params(kStart, kStart + 360)).has_value());
}

TEST(SlidingSummary, OddValuesAreNeverOtherFigures) {
  TempStatsFile file(
      "CREATE TABLE qex_stats2_history (id, created, server_id, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, "
      "io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, "
      "liops, iops, iops_fault);"
      "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit, cpu_fault, mep, mep_limit, "
      "mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, "
      "nproc_fault, liops, iops, iops_fault);");
  Collector collector(file);
  for (int i = 0; i < 12; ++i) collector.append();
  file.exec(
      fmt::format("UPDATE qex_stats2_history SET created = created + 0.5 WHERE id = 1002 AND created = {};"
                  "UPDATE qex_stats2_history SET mem = NULL WHERE id = 1004 AND created = {};",
                  kStart + 300, kStart + 540));
  StatsDb db = file.open();
  auto& sqlite = testing::sqlite_of(db);
  SlidingSummary sliding;
  for (std::int64_t from = kStart; from <= kStart + 360; from += 60) {
    const QueryParams p = testing::window_params(from, from + 300);
    const auto mine = sliding.refresh(sqlite, p);
    const auto want = fresh(sqlite, p);
    if (mine) {
      ASSERT_TRUE(want.has_value()) << from;
      EXPECT_TRUE(identical(*mine, *want)) << from;
    } else {
      EXPECT_TRUE(mine.error() == Fallback::NotAnInteger) << from;
    }
  }
}

}  // namespace
}  // namespace tessaro::db
