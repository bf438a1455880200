// Tests of the in-process summary on real SQLite files: hand-worked figures, the statement's
// filters and order with ties by id, and both sides of the rule that leaves a run to the statement.
#include "db/queries/inprocess_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/diag.h"
#include "db/queries/account_table.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

using testing::identical;
using testing::statements_history_show;
using testing::TempStatsFile;
constexpr auto params = testing::window_params;

static_assert(sizeof(UsageRecord) == 32 * sizeof(double), "records compare byte for byte");

constexpr std::int64_t F = 1700002800;  // a multiple of 3600

std::string raw(std::int64_t id, std::int64_t created, const std::string& values = "0, 0, 0",
                const std::string& server = "srv") {
  return fmt::format(
      "INSERT INTO qex_stats2_history (id, created, server_id, cpu, cpu_limit, cpu_fault) VALUES "
      "({}, {}, '{}', {});\n",
      id, created, server, values);
}

std::string hourly(std::int64_t id, std::int64_t created, const std::string& time, const std::string& values) {
  return fmt::format(
      "INSERT INTO qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit, cpu_fault) "
      "VALUES ({}, {}, 'srv', {}, {});\n",
      id, created, time, values);
}

InProcess<std::vector<UsageRecord>> in_process(StatsDb& db, const QueryParams& p) {
  auto range = find_aggregated_range(db, p);
  if (!range) return std::unexpected(Fallback::FailedScan);
  return summary_in_process(dynamic_cast<SqliteBackend&>(db.backend()), p, *range);
}

std::vector<std::int64_t> ids(const std::vector<UsageRecord>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Three hours: raw rows in the first and last hour, the middle hour from the hourly table.
void fill_three_hours(const TempStatsFile& f) {
  f.exec(raw(0, F + 60) + raw(0, F + 5000) + raw(0, F + 9000) + raw(0, F + 10800) + raw(0, F + 60, "0, 0, 0", "other") +
         raw(7, F + 60, "100, 400, 1") + raw(7, F + 5000, "99999, 1, 99") + raw(7, F + 9000, "300, 200, 0") +
         hourly(0, F + 7199, "60", "0, 0, 0") + hourly(7, F + 7199, "30", "50, 300, 2") + raw(8, F + 60, "10, 0, 0") +
         raw(9, F + 60) + raw(5, F + 60) + raw(6, F + 9000, "0, 0, 0", "other"));
}

TEST(SummaryInProcess, HandWorkedFigures) {
  TempStatsFile f;
  fill_three_hours(f);
  StatsDb db = f.open();
  const auto recs = in_process(db, params(F, F + 10800));
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(ids(*recs), (std::vector<std::int64_t>{7, 8, 5, 9}));  // aCPU 5.5, 0.033, then ties by id
  const UsageRecord& a = (*recs)[0];
  // (100 + 50 * 30 + 300) / 3 raw instants / 100; the raw row inside the hourly span is skipped.
  EXPECT_DOUBLE_EQ(a.aCPU, 6.333);
  EXPECT_DOUBLE_EQ(a.mCPU, 3);
  EXPECT_DOUBLE_EQ(a.lCPU, 4);
  EXPECT_DOUBLE_EQ(a.CPUf, 3);
  EXPECT_DOUBLE_EQ(a.anyF, 3);
  EXPECT_DOUBLE_EQ((*recs)[1].lCPU, 0);  // a zero limit
  auto statements = statements_history_show(db, params(F, F + 10800));
  ASSERT_TRUE(statements.has_value());
  EXPECT_TRUE(identical(*recs, *statements));
}

TEST(SummaryInProcess, FiltersOrderTiesAndLimitAsTheStatement) {
  TempStatsFile f;
  fill_three_hours(f);
  StatsDb db = f.open();
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<Names> by_usage;
    double ratio;
    std::optional<Names> by_fault;
    double threshold;
    std::string order_by;
    std::uint32_t limit;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, 0, std::nullopt, 0, "lcpu", 0, {7, 5, 8, 9}},  // equal limits 0 in id order
      {std::nullopt, 0, std::nullopt, 0, "mCPU", 2, {7, 8}},
      {std::nullopt, 0, std::nullopt, 0, "bogus", 3, {7, 8, 5}},  // no alias: aCPU
      {Names{"CPU"}, 0.5, std::nullopt, 0, "aCPU", 0, {7}},       // 6.333 / 4 >= 0.5; 8 has limit 0
      {Names{"cpu"}, 2, std::nullopt, 0, "aCPU", 0, {}},
      {Names{"io", "cpu"}, 0, std::nullopt, 0, "aCPU", 0, {7}},  // OR; io has limit 0 everywhere
      {std::nullopt, 0, Names{"any"}, 3, "anyF", 0, {7}},
      {std::nullopt, 0, Names{"ep", "CPU"}, 0, "CPUf", 0, {7, 5, 8, 9}},
      {Names{"cpu"}, 0.5, Names{"cpu"}, 4, "aCPU", 0, {}},              // AND between the groups
      {Names{"bogus"}, 0.5, std::nullopt, 0, "aCPU", 0, {7, 8, 5, 9}},  // unknown names add nothing
  };
  for (const auto& c : cases) {
    QueryParams p = params(F, F + 10800);
    p.by_usage = testing::usage_filter(c.by_usage, c.ratio);
    p.by_fault = testing::fault_filter(c.by_fault, c.threshold);
    p.order_by = testing::sort_key(c.order_by);
    p.limit = c.limit;
    const auto recs = in_process(db, p);
    ASSERT_TRUE(recs.has_value());
    EXPECT_EQ(ids(*recs), c.expected) << c.order_by;
    auto statements = statements_history_show(db, p);
    ASSERT_TRUE(statements.has_value());
    EXPECT_TRUE(identical(*recs, *statements)) << c.order_by;
  }
}

// What the in-process summary cannot reproduce exactly is left to the statement; the same value
// where the summary does not read it changes nothing.
TEST(SummaryInProcess, LeavesToTheStatementWhatItCannotMatch) {
  const std::string loose =
      "CREATE TABLE qex_stats2_history (id, created, server_id, cpu, cpu_limit, cpu_fault, mep, mep_limit, "
      "mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, "
      "nproc_fault, liops, iops, iops_fault);"
      "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit, cpu_fault, mep, mep_limit, "
      "mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, "
      "nproc_fault, liops, iops, iops_fault);";
  // id, created and the leading values (time first in the hourly table) of a row; the rest 0.
  auto row = [](std::string_view table, std::string_view id, std::string_view created, std::string_view lead) {
    return fmt::format(
        "INSERT INTO {} VALUES ({}, {}, 'srv', {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);\n", table, id,
        created, lead);
  };
  const std::string at = std::to_string(F + 60), later = std::to_string(F + 120);
  const std::string outside = std::to_string(F + 9000), hour = std::to_string(F + 7199);
  const std::string max = "9223372036854775807";
  constexpr std::string_view kRaw = "qex_stats2_history", kHourly = "qex_stats2_history_x60";
  constexpr std::optional<Fallback> kInProcess;
  constexpr std::optional<Fallback> kNotAnInteger = Fallback::NotAnInteger;
  struct Case {
    std::string rows;  // added beside a clean account 7
    std::optional<Fallback> fallback;
    std::string statement_error;  // empty when the statement succeeds
  };
  const std::vector<Case> cases{
      {row(kRaw, "8", at, "5, 10, 0"), kInProcess, ""},
      {row(kRaw, "8", at, "2.5, 10, 0"), kNotAnInteger, ""},
      {row(kRaw, "8", at, "NULL, 10, 0"), kNotAnInteger, ""},
      {row(kRaw, "8", at, "'12', 10, 0"), kNotAnInteger, ""},
      {row(kRaw, "8", at, "x'01', 10, 0"), kNotAnInteger, ""},
      {row(kRaw, "8.0", at, "5, 10, 0"), kNotAnInteger, ""},
      {row(kRaw, "8", "'text'", "5, 10, 0"), kInProcess, ""},   // a time in no window
      {row(kRaw, "0", at, "2.5, 'x', NULL"), kInProcess, ""},   // instant rows are only counted
      {row(kRaw, "8", outside, "2.5, 10, 0"), kInProcess, ""},  // outside the window
      {row(kHourly, "8", hour, "30, 5, 10, 0"), kInProcess, ""},
      {row(kHourly, "8", hour, "NULL, 5, 10, 0"), kNotAnInteger, ""},
      // The engine's product is a REAL.
      {row(kHourly, "8", hour, "2, 4611686018427387904, 10, 0"), Fallback::ProductOverflow, ""},
      {row(kRaw, "8", at, max + ", 10, 0") + row(kRaw, "8", later, "1, 10, 0"), Fallback::SumOverflow,
       "integer overflow"},
      {row(kRaw, "8", at, "0, 10, " + max) + row(kRaw, "9", at, "0, 10, " + max), kInProcess, ""},  // never meet
  };
  for (const auto& c : cases) {
    TempStatsFile f(loose);
    f.exec(row(kRaw, "0", at, "0, 0, 0") + row(kRaw, "7", at, "100, 400, 1") +
           row(kHourly, "7", hour, "60, 50, 300, 2") + row(kHourly, "0", hour, "60, 0, 0, 0") + c.rows);
    StatsDb db = f.open();
    const QueryParams p = params(F, F + 8000);
    const auto mine = in_process(db, p);
    EXPECT_EQ(mine.has_value(), !c.fallback) << c.rows;
    if (!mine && c.fallback) { EXPECT_EQ(mine.error(), *c.fallback) << c.rows; }
    auto through_hook = history_show(db, p);
    auto statements = statements_history_show(db, p);
    ASSERT_EQ(through_hook.has_value(), statements.has_value()) << c.rows;
    if (!statements) {
      EXPECT_EQ(statements.error().message(), "Database error: " + c.statement_error) << c.rows;
      EXPECT_EQ(through_hook.error().message(), statements.error().message());
      continue;
    }
    EXPECT_TRUE(c.statement_error.empty()) << c.rows;
    EXPECT_TRUE(identical(*through_hook, *statements)) << c.rows;
  }
}

// How many threads read a summary: as many as its rows are worth under the plan, fewer where the
// helpers' copies of the accounts would pass the memory they may take; the records are the same.
TEST(SummaryInProcess, ThreadsAsTheRowsAndTheMemoryAllow) {
  TempStatsFile f;
  std::string sql;
  for (int minute = 0; minute < 60; ++minute) {
    sql += raw(0, F + 60 * minute);
    for (int id = 1; id <= 50; ++id) sql += raw(id, F + 60 * minute, fmt::format("{}, 400, {}", id * minute, id % 3));
  }
  f.exec(sql);
  StatsDb db = f.open();
  SqliteBackend& sqlite = dynamic_cast<SqliteBackend&>(db.backend());
  const QueryParams p = params(F, F + 3600);
  const auto one = summary_in_process(sqlite, p, std::nullopt);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 50u);
  constexpr std::size_t kTable = 50 * AccountTable::kBytesPerAccount;  // one helper's accounts
  struct Case {
    std::uint64_t rows_per_thread;
    std::size_t helper_memory;
    std::string expected;
  };
  const std::vector<Case> cases{
      {0, kHelperMemory, "read by 4 threads (about 3060 rows, 50 accounts)"},
      {1000, kHelperMemory, "read by 3 threads (about 3060 rows, 50 accounts)"},
      {3061, kHelperMemory, "read by 1 thread (about 3060 rows, rows worth no helper)"},
      {0, 2 * kTable, "read by 3 threads (about 3060 rows, 50 accounts)"},
      {0, kTable - 1, "read by 1 thread (about 3060 rows, 50 accounts)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    const auto previous = core::set_diag_sink([&](core::DiagLevel, std::string_view text) {
      if (text.find("read by") != std::string_view::npos) notes.emplace_back(text);
    });
    const auto shared = summary_in_process(sqlite, p, std::nullopt, ScanPlan{4, c.rows_per_thread, c.helper_memory});
    core::set_diag_sink(previous);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(identical(*shared, *one)) << c.expected;
    EXPECT_EQ(notes, std::vector<std::string>{"history_show: summary " + c.expected});
  }
}

}  // namespace
}  // namespace tessaro::db
