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
constexpr HelperStart kAtOnce{std::chrono::microseconds(0), std::chrono::microseconds(0)};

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
  ASSERT_TRUE(scan_pieces(sqlite_of(db), pieces, "srv", visitors, kAtOnce));
  EXPECT_TRUE(helped.load());
  std::multiset<std::pair<bool, std::int64_t>> all;
  for (const RowIds* v : {static_cast<RowIds*>(&caller), static_cast<RowIds*>(&first), static_cast<RowIds*>(&second)})
    all.insert(v->seen.begin(), v->seen.end());
  EXPECT_EQ(all, read(sqlite_of(db), pieces));  // each row once
  EXPECT_EQ(all.size(), 40u);
}

// The first piece is quick and the estimate of what is left far below the bar: no helper joins.
TEST(ScanPieces, NoHelperJoinsWhenLittleIsLeft) {
  TempStatsFile f;
  const auto pieces = forty_pieces(f);
  StatsDb db = f.open();
  RowIds caller, helper;
  std::vector<ScanVisitor*> visitors{&caller, &helper};
  ASSERT_TRUE(
      scan_pieces(sqlite_of(db), pieces, "srv", visitors, {std::chrono::microseconds(0), std::chrono::hours(1)}));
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
  EXPECT_EQ(scan_pieces(sqlite_of(db), pieces, "srv", visitors, kAtOnce), std::unexpected(Fallback::OutOfOrder));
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
