// Tests of the range scans over several threads: pieces that read exactly the rows of their
// scan, helpers that take pieces through their own connections, the earliest failure, and the
// thread count.
#include "db/queries/parallel_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/queries/test_database.h"

namespace tessaro::db {
namespace {

using testing::sqlite_of;
using testing::TempStatsFile;
constexpr auto window = testing::window_params;
constexpr std::int64_t F = 1700002800;
// Every helper there is joins after the caller's first piece.
std::optional<std::size_t> all_helpers() { return 99; }

// (table, rowid) of every row read.
struct RowIds : ScanVisitor {
  RowIds() = default;
  RowIds(const RowIds&) = delete;
  RowIds& operator=(const RowIds&) = delete;
  virtual ~RowIds() = default;
  std::multiset<std::pair<bool, std::int64_t>> seen;
  bool row(const SqliteRow& r) override {
    seen.emplace(hourly, r.integer(0));
    return true;
  }
};

std::multiset<std::pair<bool, std::int64_t>> read(SqliteBackend& db, const std::vector<RangeScan>& scans) {
  RowIds ids;
  for (const auto& s : scans) EXPECT_TRUE(run_scan(db, s, false, "srv", ids)) << s.sql();
  return ids.seen;
}

// Rows stamped around every cut with INTEGER, REAL, TEXT, BLOB and NULL times.
TEST(SplitScan, PiecesReadExactlyTheRowsOfTheirScan) {
  TempStatsFile f(
      "CREATE TABLE qex_stats2_history (id, created, server_id);"
      "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time);");
  std::string sql;
  std::vector<std::string> times{"NULL", "'text'", "x'00'"};
  for (std::int64_t at = F - 100; at <= F + 9100; at += 97)
    for (const std::string delta : {"-0.5", "", "+0.25"}) times.push_back(std::to_string(at) + delta);
  for (const auto& t : times) {
    sql += fmt::format("INSERT INTO qex_stats2_history VALUES (1, {0}, 'srv');", t);
    sql += fmt::format("INSERT INTO qex_stats2_history_x60 VALUES (1, {0}, 'srv', 60);", t);
  }
  f.exec(sql);
  StatsDb db = f.open();
  const ScanShape shape{"rowid", false, "", "", false};
  for (const auto& range : {std::optional<AggregatedRange>{}, std::optional(AggregatedRange{F + 1000, F + 5000})}) {
    for (const RangeScan& scan : range_scans(window(F, F + 9000), range, shape)) {
      const auto whole = read(sqlite_of(db), {scan});
      EXPECT_FALSE(whole.empty());
      for (const std::size_t pieces : {1u, 2u, 3u, 7u, 64u, 100000u}) {
        const auto cut = split_scan(scan, shape, pieces, 1);
        EXPECT_LE(cut.size(), pieces);
        EXPECT_EQ(read(sqlite_of(db), cut), whole) << scan.sql() << " in " << pieces;
      }
      EXPECT_EQ(split_scan(scan, shape, 100, 100000).size(), 1u);  // no piece shorter than asked
    }
  }
}

// Forty minutes of one account's rows in `f`, cut into a piece a minute.
std::vector<RangeScan> forty_pieces(const TempStatsFile& f) {
  std::string sql;
  for (int i = 0; i < 40; ++i)
    sql += fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, {}, 'srv');", F + 60 * i);
  f.exec(sql);
  const ScanShape shape{"rowid", false, "", "", false};
  return split_scan(range_scans(window(F, F + 2400), std::nullopt, shape)[0], shape, 40, 1);
}

TEST(ScanPieces, HelpersTakePiecesThroughTheirOwnConnections) {
  TempStatsFile f;
  const auto pieces = forty_pieces(f);
  ASSERT_EQ(pieces.size(), 40u);
  StatsDb db = f.open();

  // Helpers start once the calling thread has done a piece; it then waits at its second row until
  // a helper has read one (or a minute passed), so the test does not depend on how busy the
  // machine is.
  std::atomic<bool> helped{false};
  struct Waits final : RowIds {
    std::atomic<bool>* helped = nullptr;
    bool row(const SqliteRow& r) override {
      for (int i = 0; i < 6000 && !seen.empty() && !helped->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return RowIds::row(r);
    }
  } caller;
  caller.helped = &helped;
  struct Signals final : RowIds {
    std::atomic<bool>* helped = nullptr;
    bool row(const SqliteRow& r) override {
      helped->store(true);
      return RowIds::row(r);
    }
  } first, second;
  first.helped = second.helped = &helped;
  std::vector<ScanVisitor*> visitors{&caller, &first, &second};
  EXPECT_EQ(scan_pieces(sqlite_of(db), pieces, "srv", visitors, all_helpers), 2u);
  EXPECT_TRUE(helped.load());
  std::multiset<std::pair<bool, std::int64_t>> all;
  for (const RowIds* v : {static_cast<RowIds*>(&caller), static_cast<RowIds*>(&first), static_cast<RowIds*>(&second)})
    all.insert(v->seen.begin(), v->seen.end());
  EXPECT_EQ(all, read(sqlite_of(db), pieces));  // each row once
  EXPECT_EQ(all.size(), 40u);
}

// Asked after the caller's first piece, the rule lets no helper join: the caller reads it all.
TEST(ScanPieces, NoHelperJoinsWhenTheRuleSaysNone) {
  TempStatsFile f;
  const auto pieces = forty_pieces(f);
  StatsDb db = f.open();
  RowIds caller, helper;
  std::vector<ScanVisitor*> visitors{&caller, &helper};
  std::size_t asked = 0, seen_when_asked = 0;
  auto none = [&]() -> std::optional<std::size_t> {
    ++asked;
    seen_when_asked = caller.seen.size();
    if (asked < 3) return std::nullopt;  // not yet: ask again after the next piece
    return 0;
  };
  EXPECT_EQ(scan_pieces(sqlite_of(db), pieces, "srv", visitors, none), 0u);
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(seen_when_asked, 3u);  // after the third piece, three minutes' rows
  EXPECT_EQ(caller.seen.size(), 40u);
  EXPECT_TRUE(helper.seen.empty());
}

TEST(ScanPieces, AFailingPieceStopsTheScansWithItsReason) {
  TempStatsFile f;
  std::string sql;
  for (int i = 0; i < 10; ++i)
    sql +=
        fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES ({}, {}, 'srv');", i, F + 60 * i);
  f.exec(sql);
  StatsDb db = f.open();
  const ScanShape shape{"id", false, "", "", false};
  const auto pieces = split_scan(range_scans(window(F, F + 600), std::nullopt, shape)[0], shape, 10, 1);
  // Row id 3 is out of order, every row from id 6 on is no integer: one thread sees both.
  struct Judge final : ScanVisitor {
    bool row(const SqliteRow& r) override {
      if (r.integer(0) == 3) return fall_back(Fallback::OutOfOrder);
      return r.integer(0) < 6 || fall_back(Fallback::NotAnInteger);
    }
  } judge;
  std::vector<ScanVisitor*> visitors{&judge};
  EXPECT_EQ(scan_pieces(sqlite_of(db), pieces, "srv", visitors, all_helpers), std::unexpected(Fallback::OutOfOrder));
}

// A collector commits after the calling thread's read and before a helper's. Into a WAL file
// that commit lands, the helper reads the newer state, and the read is done again on one thread;
// a rollback journal file takes no commit while the caller reads, and a helper does not wait for
// the commit that waits for the caller: it reads nothing.
TEST(ReadOneState, WhatHelpersMayHaveSeenDifferentlyIsReadAgainOnOneThread) {
  auto count = [](SqliteBackend& c) {
    auto rows = c.query("SELECT COUNT(*) FROM qex_stats2_history", {});
    return rows ? std::string(rows->value(0, 0)) : rows.error();
  };
  for (const bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "wal" : "rollback journal");
    TempStatsFile f;
    f.exec("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, 1, 'srv');");
    sqlite3* collector = nullptr;
    ASSERT_EQ(sqlite3_open(f.path().c_str(), &collector), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(collector, wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    StatsDb db = f.open();
    SqliteBackend& caller = sqlite_of(db);
    std::vector<unsigned> calls;
    int committed = -1;
    const auto read =
        read_one_state(caller, 2, [&](unsigned threads) -> InProcess<std::pair<std::string, std::string>> {
          calls.push_back(threads);
          const std::string mine = count(caller);
          if (threads == 1) return std::pair(mine, mine);
          if (committed < 0) {
            EXPECT_EQ(sqlite3_exec(collector,
                                   "BEGIN IMMEDIATE; INSERT INTO qex_stats2_history (id, created, server_id) "
                                   "VALUES (2, 2, 'srv')",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            committed = sqlite3_exec(collector, "COMMIT", nullptr, nullptr, nullptr);
          }
          auto helper = caller.open_reader();
          if (!helper) return std::unexpected(Fallback::FailedScan);
          auto reading = SqliteBackend::ReadTransaction::begin(**helper, SqliteBackend::ReadTransaction::Wait::Never);
          return std::pair(mine, reading ? count(**helper) : std::string("nothing"));
        });
    ASSERT_TRUE(read);
    if (wal) {
      EXPECT_EQ(committed, SQLITE_OK);
      EXPECT_EQ(calls, (std::vector<unsigned>{2, 1}));
      EXPECT_EQ(*read, std::pair(std::string("2"), std::string("2")));
    } else {
      EXPECT_EQ(committed, SQLITE_BUSY);
      EXPECT_EQ(calls, (std::vector<unsigned>{2}));
      EXPECT_EQ(*read, std::pair(std::string("1"), std::string("nothing")));
      EXPECT_EQ(sqlite3_exec(collector, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);  // once the caller is done
    }
    sqlite3_close(collector);
  }
}

TEST(ThreadRule, ThreadsForTheRowsWithinThePlanAndHelpersWithinTheMemory) {
  struct Case {
    std::uint64_t rows;
    unsigned threads;
    std::uint64_t rows_per_thread;
    unsigned expected;
  };
  const std::vector<Case> cases{
      {0, 4, 25000, 1},       {49999, 4, 25000, 1},   {50000, 4, 25000, 2},
      {99999, 4, 25000, 3},   {1000000, 4, 25000, 4}, {1000000, 1, 25000, 1},
      {1000000, 0, 25000, 1}, {0, 3, 0, 3},           {UINT64_MAX, 16, 1, 16},
  };
  for (const auto& c : cases) {
    ScanPlan plan;
    plan.threads = c.threads;
    plan.rows_per_thread = c.rows_per_thread;
    EXPECT_EQ(threads_for_rows(c.rows, plan), c.expected) << c.rows << " rows, " << c.threads << " threads";
  }
  EXPECT_EQ(helpers_within(100 << 20, 200000, 320, 3), 1u);  // 64 MB each
  EXPECT_EQ(helpers_within(100 << 20, 2000, 320, 3), 3u);
  EXPECT_EQ(helpers_within(100 << 20, 0, 320, 7), 7u);  // nothing seen yet costs nothing
  EXPECT_EQ(helpers_within(0, 1, 1, 5), 0u);
}

// Rows numbered as a collector appends them; the estimate is the span of the row ids between
// a range's first and last row.
TEST(EstimateRows, TheRowIdsBetweenTheFirstAndTheLastRow) {
  TempStatsFile f;
  std::string sql;
  for (int minute = 0; minute < 30; ++minute)
    for (int id = 1; id <= 5; ++id)
      sql += fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES ({}, {}, 'srv');", id,
                         F + 60 * minute);
  sql += fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (9, {}, 'other');", F + 60);
  f.exec(sql);
  StatsDb db = f.open();
  const ScanShape shape{"id", false, "", " AND id IN (1)", false};
  struct Case {
    std::int64_t from, to;
    std::uint64_t expected;
  };
  const std::vector<Case> cases{
      {F, F + 1800, 150},       // every row; the filter is left out
      {F + 60, F + 120, 5},     // one minute; the other server's row is no row of it
      {F + 1800, F + 3600, 0},  // no rows
      {F + 61, F + 119, 0},
  };
  for (const auto& c : cases) {
    const auto scans = range_scans(window(c.from, c.to), std::nullopt, shape);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(estimate_rows(sqlite_of(db), scans[0], "srv"), c.expected) << c.from - F;
  }
  // Rows appended in falling time order tell nothing: no estimate.
  TempStatsFile g;
  g.exec(
      fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, {}, 'srv');"
                  "INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, {}, 'srv');",
                  F + 120, F));
  StatsDb backwards = g.open();
  EXPECT_EQ(estimate_rows(sqlite_of(backwards), range_scans(window(F, F + 600), std::nullopt, shape)[0], "srv"), 0u);
}

// Each range gets pieces in proportion to its rows, at least one, and the pieces read exactly the
// ranges' rows.
TEST(CutByRows, PiecesInProportionToTheRows) {
  TempStatsFile f;
  std::string sql;
  for (int minute = 0; minute < 180; ++minute)
    sql +=
        fmt::format("INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, {}, 'srv');", F + 60 * minute);
  for (int hour = 1; hour <= 3; ++hour)
    sql += fmt::format("INSERT INTO qex_stats2_history_x60 (id, created, server_id) VALUES (1, {}, 'srv');",
                       F + 3600 * hour - 1);
  f.exec(sql);
  StatsDb db = f.open();
  const ScanShape shape{"rowid", false, "", "", false};
  // Raw rows of the first 40 minutes and of the last 50; the hourly rows of the middle hour.
  const auto scans = range_scans(window(F, F + 10800), AggregatedRange{F + 2400, F + 7799}, shape);
  ASSERT_EQ(scans.size(), 3u);
  const std::vector<std::uint64_t> rows{40, 0, 80};
  const auto pieces = cut_by_rows(scans, rows, shape, 12);
  std::size_t first = 0, hourly = 0, last = 0;
  for (const auto& p : pieces) (p.hourly ? hourly : p.lower.at < F + 2400 ? first : last)++;
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(hourly, 1u);  // no rows estimated: still read, in one piece
  EXPECT_EQ(last, 8u);
  EXPECT_EQ(read(sqlite_of(db), pieces), read(sqlite_of(db), scans));
}

TEST(ScanThreads, ConfiguredOrChosenAndNeverMoreThanTheProcessors) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(scan_threads(1), 1u);
  EXPECT_GE(scan_threads(1000), 1u);
  EXPECT_LE(scan_threads(1000), processors);
  const unsigned chosen = scan_threads(0);
  EXPECT_GE(chosen, 1u);
  EXPECT_LE(chosen, std::max(1u, std::min(processors / 2, 4u)));
}

}  // namespace
}  // namespace tessaro::db
