// Tests of the in-process range statements: their texts, that together they read exactly the
// rows of the report statements' data source, and the thresholds as SQLite reads them.
#include "db/queries/row_scan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/queries/test_database.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

using testing::sqlite_of;
using testing::TempStatsFile;
constexpr auto window = testing::window_params;

// A whole hour, since 1700002800 = 472223 * 3600. The offsets below therefore read directly as
// positions in an hour: F + 7199 is the last second of the second hour.
constexpr std::int64_t F = 1700002800;

TEST(RangeScans, StatementTexts) {
  // The shape asks for the weight, yet the expected raw statement selects no time column: only
  // hourly statements carry one.
  const ScanShape shape{"id", true, "cpu", " AND id IN (7)", false};
  auto scans = range_scans(window(F, F + 600), std::nullopt, shape);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_FALSE(scans[0].hourly);
  EXPECT_EQ(scans[0].sql(),
            fmt::format("SELECT id, cpu FROM qex_stats2_history WHERE server_id = __SID_PH__ AND created >= {} "
                        "AND created < {} AND id IN (7)",
                        F, F + 600));

  // With `rest` empty the column list must end after `created`, or after the weight in the hourly
  // statement, without a dangling comma.
  const ScanShape ordered{"created", true, "", " AND id = 0", true};
  // The span cuts the window in three: raw rows from F up to but excluding F + 1, hourly rows from
  // F + 1 through F + 7200, raw rows after that. The last range starts with "created >" the span's
  // end, so a fractional time such as F + 7200.5 still falls into exactly one range.
  scans = range_scans(window(F, F + 9000), AggregatedRange{F + 1, F + 7200}, ordered);
  ASSERT_EQ(scans.size(), 3u);
  EXPECT_EQ(scans[0].sql(),
            fmt::format("SELECT created FROM qex_stats2_history WHERE server_id = __SID_PH__ AND created >= {} "
                        "AND created < {} AND id = 0 ORDER BY created",
                        F, F + 1));
  EXPECT_TRUE(scans[1].hourly);
  EXPECT_EQ(scans[1].sql(),
            fmt::format("SELECT created, time FROM qex_stats2_history_x60 WHERE server_id = __SID_PH__ AND "
                        "created >= {} AND created <= {} AND id = 0 ORDER BY created",
                        F + 1, F + 7200));
  EXPECT_EQ(scans[2].sql(),
            fmt::format("SELECT created FROM qex_stats2_history WHERE server_id = __SID_PH__ AND created > {} "
                        "AND created < {} AND id = 0 ORDER BY created",
                        F + 7200, F + 9000));
}

// Collects (table, rowid) of every row the scans deliver.
struct RowIds final : ScanVisitor {
  // A multiset, so a row delivered by two scans counts twice and breaks the comparison. The flag
  // keeps the tables apart, because both number their rowids from 1.
  std::multiset<std::pair<bool, std::int64_t>> seen;
  bool row(const SqliteRow& r) override {
    seen.emplace(hourly, r.integer(0));
    return true;
  }
};

// Rows stamped around every bound with INTEGER, REAL, TEXT, BLOB and NULL times, in a table
// without constraints, as a collector might have made it.
TEST(RangeScans, ReadExactlyTheRowsOfTheStatementsDataSource) {
  // The columns have no declared type, so SQLite converts nothing on insertion and each time keeps
  // the storage class it was written with.
  TempStatsFile f(
      "CREATE TABLE qex_stats2_history (id, created, server_id, cpu);"
      "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time, cpu);");
  const std::int64_t S = F + 1000, E = F + 5000, T = F + 9000;
  std::string sql;
  std::vector<std::string> times{"NULL", "'text'", "x'00'"};
  // Each entry is an expression that SQLite evaluates while inserting: F with "-0.5" is stored as
  // the REAL 1700002799.5, F with "+1" as an INTEGER. Six instants with five offsets, plus the
  // three odd values, give 33 times.
  for (const std::int64_t at : {F - 2000, F, S, E, T, T + 3000})
    for (const std::string delta : {"-1", "-0.5", "", "+0.5", "+1"}) times.push_back(std::to_string(at) + delta);
  for (const auto& t : times) {
    sql += fmt::format("INSERT INTO qex_stats2_history VALUES (1, {0}, 'srv', 0), (1, {0}, 'other', 0);", t);
    sql += fmt::format("INSERT INTO qex_stats2_history_x60 VALUES (1, {0}, 'srv', 60, 0);", t);
  }
  f.exec(sql);
  StatsDb db = f.open();

  // The hourly side of the data source is bounded by the span alone. A span before the window or
  // reaching past it must still deliver all its hourly rows, while the window limits the raw ones.
  const std::vector<std::pair<QueryParams, std::optional<AggregatedRange>>> cases{
      {window(F, T), std::nullopt},
      {window(F, T), AggregatedRange{S, E}},
      {window(S, T), AggregatedRange{S, E}},      // the span starts with the window
      {window(F, E), AggregatedRange{S, E}},      // and ends after it
      {window(E + 1, T), AggregatedRange{S, E}},  // the span lies before the window
      {window(F, T), AggregatedRange{F - 2000, T + 3000}},
  };
  for (const auto& [p, range] : cases) {
    // The statements' data source, row by row.
    std::string raw = fmt::format(
        "SELECT rowid FROM qex_stats2_history WHERE server_id = ? AND created >= {} AND "
        "created < {}",
        p.from, p.to);
    // The raw rows are excluded by one NOT condition here, whereas range_scans uses separate
    // ranges around the span. Agreement of the two forms is what this test establishes.
    if (range) raw += fmt::format(" AND NOT (created >= {} AND created <= {})", range->start, range->end);
    std::multiset<std::pair<bool, std::int64_t>> expected;
    const std::array<SqlParam, 1> binds{SqlParam{std::string("srv")}};
    auto rows = fetch_rows(db, raw, binds);
    ASSERT_TRUE(rows.has_value());
    for (std::size_t i = 0; i < rows->row_count(); ++i) expected.emplace(false, *core::parse_i64(rows->value(i, 0)));
    if (range) {
      rows = fetch_rows(db,
                        fmt::format("SELECT rowid FROM qex_stats2_history_x60 WHERE server_id = ? AND created >= {} "
                                    "AND created <= {}",
                                    range->start, range->end),
                        binds);
      ASSERT_TRUE(rows.has_value());
      for (std::size_t i = 0; i < rows->row_count(); ++i) expected.emplace(true, *core::parse_i64(rows->value(i, 0)));
    }

    // One visitor gathers the rows of all scans of a case. This works because run_scan sets
    // `hourly` anew for each scan before rows arrive.
    RowIds got;
    for (const auto& scan : range_scans(p, range, ScanShape{"rowid", false, "", "", false})) {
      ASSERT_TRUE(run_scan(sqlite_of(db), scan, false, p.server_id, got)) << scan.sql();
    }
    EXPECT_EQ(got.seen, expected) << p.from - F << ".." << p.to - F;
    // Two empty sets would also be equal, so each case has to select something.
    EXPECT_FALSE(expected.empty());
  }
}

// The two index lookups give what the aggregate gives, whatever the stored times.
TEST(ScanAggregatedRange, EqualsTheAggregateLookup) {
  TempStatsFile f(
      "CREATE TABLE qex_stats2_history (id, created, server_id);"
      "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time);"
      "CREATE INDEX hourly ON qex_stats2_history_x60 (server_id, created);");
  const std::vector<std::vector<std::string>> tables{
      {},
      {std::to_string(F + 7199)},
      {std::to_string(F + 7199), std::to_string(F + 14399), std::to_string(F + 3599)},
      {std::to_string(F + 7199) + ".0", std::to_string(F + 10799)},       // an integral REAL reads as its integer
      {std::to_string(F + 7199) + ".5", std::to_string(F + 10799)},       // another REAL: no span
      {std::to_string(F + 7199), "'" + std::to_string(F + 10799) + "'"},  // a TEXT sorts last and reads
      {std::to_string(F + 7199), "'later'", "x'01'", "NULL"},
  };
  for (const auto& created : tables) {
    std::string sql = "DELETE FROM qex_stats2_history_x60;";
    for (const auto& c : created) sql += "INSERT INTO qex_stats2_history_x60 VALUES (1, " + c + ", 'srv', 60);";
    // A row of another server in every table. Beside a lone F + 7199 it would become the latest
    // row if a lookup ignored the server id.
    sql += fmt::format("INSERT INTO qex_stats2_history_x60 VALUES (1, {}, 'other', 60);", F + 9000);
    f.exec(sql);
    StatsDb db = f.open();
    // The first two windows differ by one second around the full hour, and the last ends exactly
    // on a time that several tables hold.
    for (const auto& p : {window(F, F + 3600), window(F, F + 3601), window(F, F + 20000), window(F, F + 10799)}) {
      const auto aggregate = find_aggregated_range(db, p);
      const auto scanned = scan_aggregated_range(sqlite_of(db), p);
      // These outer values only say that the lookups ran. The optional inside may be empty,
      // meaning no span, and the comparison below covers that too.
      ASSERT_TRUE(aggregate.has_value() && scanned.has_value());
      EXPECT_EQ(*scanned, *aggregate) << ::testing::PrintToString(created) << " to " << p.to - F;
    }
  }
}

TEST(RunScan, FailureAndTheVisitorsReasonAreReported) {
  TempStatsFile f;
  StatsDb db = f.open();
  RowIds got;
  const auto failed =
      run_scan(sqlite_of(db), "SELECT nothing FROM qex_stats2_history WHERE server_id = __SID_PH__", "srv", got);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Fallback::FailedScan);
  // A scan whose visitor gives no reason counts as a success, whether or not it delivered rows.
  EXPECT_TRUE(run_scan(sqlite_of(db), "SELECT id FROM qex_stats2_history WHERE server_id = __SID_PH__", "srv", got));

  // A visitor that ends the scan with a reason: the scan itself succeeded, the reason is the answer.
  f.exec("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, 1, 'srv');");
  struct Refuses final : ScanVisitor {
    bool row(const SqliteRow&) override { return fall_back(Fallback::OutOfOrder); }
  };
  // Both orders must pass the reason on. Each pass takes a new visitor, since a stored reason
  // stays in the object.
  for (const bool ordered : {true, false}) {
    Refuses refuses;
    const auto refused =
        run_scan(sqlite_of(db), range_scans(window(0, 2), std::nullopt, ScanShape{"id", false, "", "", false})[0],
                 ordered, "srv", refuses);
    ASSERT_FALSE(refused) << ordered;
    EXPECT_EQ(refused.error(), Fallback::OutOfOrder) << ordered;
  }
}

TEST(LiteralValues, AsTheEngineReadsTheStatementsText) {
  TempStatsFile f;
  StatsDb db = f.open();
  // 1.0 and 4294967295.0 are integral and come back as INTEGER. 1e20 is integral too, but exceeds
  // the 64-bit range (about 9.22e18), so it must come back as REAL.
  const auto numbers = literal_values(sqlite_of(db), {0.9, 1.0, 0.07, 1e20, -0.5, 4294967295.0});
  ASSERT_TRUE(numbers.has_value());
  ASSERT_EQ(numbers->size(), 6u);
  const std::vector<std::pair<bool, double>> expected{{true, 0.9},  {false, 1},   {true, 0.07},
                                                      {true, 1e20}, {true, -0.5}, {false, 4294967295.0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SqlNumber& n = (*numbers)[i];
    EXPECT_EQ(n.real, expected[i].first) << i;
    EXPECT_EQ(n.real ? n.value : static_cast<double>(n.integer), expected[i].second) << i;
  }
  // Neither value has a decimal literal. One such entry fails the whole call, even beside the
  // readable 0.5.
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto unreadable = literal_values(sqlite_of(db), {0.5, odd});
    ASSERT_FALSE(unreadable.has_value()) << odd;
    EXPECT_EQ(unreadable.error(), Fallback::UnreadableThreshold) << odd;
  }
  EXPECT_TRUE(literal_values(sqlite_of(db), {})->empty());
}

}  // namespace
}  // namespace tessaro::db
