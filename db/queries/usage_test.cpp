// Tests of history_show, the hourly span lookup and the row conversion, on real SQLite files.
#include "db/queries/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diag.h"
#include "core/testing/test_support.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"
#include "db/queries/usage_rows.h"

namespace tessaro::db {
namespace {

using testing::TempStatsFile;
constexpr auto params = testing::window_params;

constexpr std::int64_t F = 1700002800;  // a multiple of 3600

std::string raw(std::int64_t id, std::int64_t created, const std::string& cols = "", const std::string& vals = "",
                const std::string& server = "srv") {
  return "INSERT INTO qex_stats2_history (id, created, server_id" + cols + ") VALUES (" + std::to_string(id) + ", " +
         std::to_string(created) + ", '" + server + "'" + vals + ");\n";
}

std::string hourly(std::int64_t id, std::int64_t created, std::int64_t time, const std::string& cols = "",
                   const std::string& vals = "", const std::string& server = "srv") {
  return "INSERT INTO qex_stats2_history_x60 (id, created, server_id, time" + cols + ") VALUES (" + std::to_string(id) +
         ", " + std::to_string(created) + ", '" + server + "', " + std::to_string(time) + vals + ");\n";
}

using core::test_support::DiagCapture;

std::vector<std::string> warnings(const DiagCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == core::DiagLevel::Warn) out.push_back(r.text);
  return out;
}

// One hour with four sampling instants; accounts 101 and 102 on "srv", noise elsewhere.
void fill_one_hour(const TempStatsFile& f) {
  std::string sql;
  for (int i = 0; i < 4; ++i) sql += raw(0, F + 60 * i);
  sql += raw(0, F - 1) + raw(0, F + 3600) + raw(0, F + 240, "", "", "other");
  sql += raw(101, F, ", cpu, cpu_limit, cpu_fault, mem, mem_limit, io", ", 1000, 10000, 1, 0.25, 1024, 7");
  sql += raw(101, F + 60, ", cpu, cpu_limit, cpu_fault, mem_limit, io", ", 3000, 10000, 2, 1024, 'abc'");
  sql += raw(102, F, ", cpu, cpu_limit, mep, mep_limit", ", 500, 0, -0.25, 10");
  sql += raw(102, F + 60, ", cpu, cpu_limit, mep_limit", ", 1500, 100, 10");
  sql += raw(103, F, ", cpu, cpu_fault", ", 90000, 9", "other");
  sql += raw(104, F + 3600, ", cpu", ", 90000");
  f.exec(sql);
}

TEST(HistoryShow, SummaryAveragesOverInstantsWithScalingRoundingAndZeroLimits) {
  TempStatsFile f;
  fill_one_hour(f);
  StatsDb db = f.open();
  auto recs = history_show(db, params(F, F + 3600));
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  ASSERT_EQ(recs->size(), 2u);

  const UsageRecord& a = (*recs)[0];
  EXPECT_EQ(a.id, 101);
  EXPECT_EQ(a.from, F);
  EXPECT_EQ(a.to, F + 3600);
  EXPECT_DOUBLE_EQ(a.aCPU, 10);  // (1000 + 3000) / 4 instants / 100
  EXPECT_DOUBLE_EQ(a.mCPU, 30);
  EXPECT_DOUBLE_EQ(a.lCPU, 100);
  EXPECT_DOUBLE_EQ(a.CPUf, 3);
  EXPECT_DOUBLE_EQ(a.aVMem, 0.063);  // 0.25 / 4 = 0.0625
  EXPECT_DOUBLE_EQ(a.mVMem, 0.25);
  EXPECT_DOUBLE_EQ(a.lVMem, 1024);
  EXPECT_DOUBLE_EQ(a.aIO, 1.75);
  EXPECT_DOUBLE_EQ(a.mIO, 0);  // the text value wins MAX in SQLite and reads as 0
  EXPECT_DOUBLE_EQ(a.anyF, 3);

  const UsageRecord& b = (*recs)[1];
  EXPECT_EQ(b.id, 102);
  EXPECT_DOUBLE_EQ(b.aCPU, 5);
  EXPECT_DOUBLE_EQ(b.mCPU, 15);
  EXPECT_DOUBLE_EQ(b.lCPU, 0);      // one sample had limit 0
  EXPECT_DOUBLE_EQ(b.aEP, -0.063);  // -0.25 / 4 = -0.0625
  EXPECT_DOUBLE_EQ(b.lEP, 10);
  EXPECT_DOUBLE_EQ(b.anyF, 0);
}

TEST(HistoryShow, SummaryFiltersOrderAndLimitRunInTheDatabase) {
  TempStatsFile f;
  fill_one_hour(f);
  StatsDb db = f.open();
  struct Case {
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::vector<std::string>> by_fault;
    std::optional<std::vector<std::string>> by_usage;
    std::string order_by;
    std::uint32_t limit;
    std::vector<std::int64_t> expected;
  };
  using Ids = std::vector<std::int64_t>;
  using Names = std::vector<std::string>;
  const std::vector<Case> cases{
      {Ids{102}, std::nullopt, std::nullopt, "aCPU", 0, {102}},
      {Ids{}, std::nullopt, std::nullopt, "aCPU", 0, {}},
      {std::nullopt, Names{"any"}, std::nullopt, "anyf", 0, {101}},
      {std::nullopt, std::nullopt, Names{"cpu"}, "aCPU", 0, {101}},  // 1000 / 10000 >= 0.09; 102 has limit 0
      {std::nullopt, std::nullopt, std::nullopt, "aep", 0, {101, 102}},
      {std::nullopt, std::nullopt, std::nullopt, "aCPU", 1, {101}},
  };
  for (const auto& c : cases) {
    QueryParams p = params(F, F + 3600);
    p.ids = c.ids;
    p.by_fault = testing::fault_filter(c.by_fault, 1);
    p.by_usage = testing::usage_filter(c.by_usage, 0.09);
    p.order_by = testing::sort_key(c.order_by);
    p.limit = c.limit;
    auto recs = history_show(db, p);
    ASSERT_TRUE(recs.has_value()) << recs.error().message();
    std::vector<std::int64_t> got;
    for (const auto& r : *recs) got.push_back(r.id);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(HistoryShow, HistoryBucketsDivideByInstantsPerBucketAndKeepTheNewest) {
  TempStatsFile f;
  f.exec(raw(0, F) + raw(0, F + 30) + raw(0, F + 60) + raw(101, F, ", cpu", ", 1000") +
         raw(101, F + 30, ", cpu", ", 3000") + raw(101, F + 120, ", cpu", ", 500") +
         raw(102, F + 60, ", cpu", ", 700"));
  StatsDb db = f.open();
  DiagCapture diag;
  QueryParams p = params(F, F + 3600);
  p.id = 101;
  auto recs = history_show(db, p);
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].from, F);
  EXPECT_EQ((*recs)[0].to, F + 60);
  EXPECT_EQ((*recs)[0].id, 101);
  EXPECT_DOUBLE_EQ((*recs)[0].aCPU, 20);  // (1000 + 3000) / 2 instants / 100
  EXPECT_DOUBLE_EQ((*recs)[0].mCPU, 30);
  EXPECT_EQ((*recs)[1].from, F + 120);
  EXPECT_DOUBLE_EQ((*recs)[1].aCPU, 5);  // no instant in the bucket: divided by 1

  p.limit = 1;
  recs = history_show(db, p);
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].from, F + 120);
  EXPECT_TRUE(warnings(diag).empty());
}

// Hourly rows disagree with the raw rows of their span, so the figures show which table was read.
void fill_three_hours(const TempStatsFile& f) {
  f.exec(raw(0, F + 60) + raw(0, F + 4000) + raw(0, F + 8000) + raw(101, F + 60, ", cpu", ", 300") +
         raw(101, F + 4000, ", cpu", ", 99999") + raw(101, F + 8000, ", cpu", ", 300") + hourly(0, F + 7200, 60) +
         hourly(101, F + 7200, 60, ", cpu", ", 600") + hourly(101, F + 3599, 60, ", cpu", ", 88888") +
         hourly(101, F + 10800, 60, ", cpu", ", 77777", "other"));
}

TEST(FindAggregatedRange, LooksOnlyForWindowsLongerThanAnHour) {
  TempStatsFile f;
  f.exec(hourly(0, F + 3600, 60) + hourly(0, F + 9000, 60, "", "", "other"));
  StatsDb db = f.open();
  struct Case {
    std::int64_t to;
    std::optional<AggregatedRange> expected;
  };
  const std::vector<Case> cases{
      {F + 3600, std::nullopt},
      {F + 3601, AggregatedRange{F + 1, F + 3600}},
      {F + 20000, AggregatedRange{F + 1, F + 3600}},  // the other server's row is not seen
      {F - 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto range = find_aggregated_range(db, params(F, c.to));
    ASSERT_TRUE(range.has_value()) << range.error().message();
    EXPECT_EQ(*range, c.expected) << c.to;
  }
  auto none = find_aggregated_range(db, params(F + 1, F + 7000));  // row at F+3600 is before from + 3600
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

TEST(HistoryShow, SpanIsReadFromTheHourlyTable) {
  TempStatsFile f;
  fill_three_hours(f);
  StatsDb db = f.open();
  QueryParams p = params(F, F + 10800);
  auto range = find_aggregated_range(db, p);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(*range, (AggregatedRange{F + 3601, F + 7200}));

  auto summary = history_show(db, p);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_DOUBLE_EQ((*summary)[0].aCPU, 122);  // (300 + 300 + 600 * 60) / 3 raw instants / 100
  EXPECT_DOUBLE_EQ((*summary)[0].mCPU, 6);

  p.id = 101;
  p.time_unit = 3600;
  auto history = history_show(db, p);
  ASSERT_TRUE(history.has_value()) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].from, F);
  EXPECT_DOUBLE_EQ((*history)[0].aCPU, 3);
  EXPECT_EQ((*history)[1].from, F + 7200);
  EXPECT_EQ((*history)[1].to, F + 10800);
  EXPECT_DOUBLE_EQ((*history)[1].aCPU, 4.5);  // (600 + 300) / (1 raw + 1 hourly instant) / 100
  EXPECT_DOUBLE_EQ((*history)[1].mCPU, 6);
}

TEST(HistoryShow, DatabaseFailuresAreErrors) {
  TempStatsFile f;
  f.exec("DROP TABLE qex_stats2_history_x60;");
  StatsDb db = f.open();
  EXPECT_TRUE(history_show(db, params(F, F + 3600)).has_value());  // no lookup for one hour
  auto failed = history_show(db, params(F, F + 7200));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), core::ErrorKind::Database);
}

// Row `row` of a result as the statements' rows are converted.
UsageRecord to_usage_record(const ResultSet& rows, std::size_t row, const QueryParams& query) {
  UsageRowSink sink(query);
  sink.columns(rows.columns());
  std::vector<std::string_view> values(rows.column_count());
  for (std::size_t c = 0; c < values.size(); ++c) values[c] = rows.value(row, c);
  (void)sink.row(values);  // a record sink takes every row
  return sink.take().front();
}

TEST(ToUsageRecord, LenientValuesCaseInsensitiveColumnsScalingAndRounding) {
  ResultSet rows({"ID", "acpu", "MCPU", "lCPU", "CPUf", "aVMem", "mVMem", "aio", "IOF", "anyF"});
  for (const char* v : {"42",  "123.456", "NULL", "250",  "2", "0.0625", "-0.0625", "12.5000", "abc", "",  //
                        "4.0", "1e2",     "-7",   "NULL", "x", "inf",    "",        "3",       "+4",  " 5"})
    ASSERT_TRUE(rows.push_value(v));
  const QueryParams p = params(10, 20);

  const UsageRecord a = to_usage_record(rows, 0, p);
  EXPECT_EQ(a.id, 42);
  EXPECT_EQ(a.from, 10);
  EXPECT_EQ(a.to, 20);
  EXPECT_DOUBLE_EQ(a.aCPU, 1.235);
  EXPECT_DOUBLE_EQ(a.mCPU, 0);
  EXPECT_DOUBLE_EQ(a.lCPU, 2.5);
  EXPECT_DOUBLE_EQ(a.CPUf, 2);
  EXPECT_DOUBLE_EQ(a.aVMem, 0.063);
  EXPECT_DOUBLE_EQ(a.mVMem, -0.063);
  EXPECT_DOUBLE_EQ(a.aIO, 12.5);
  EXPECT_DOUBLE_EQ(a.IOf, 0);
  EXPECT_DOUBLE_EQ(a.anyF, 0);
  EXPECT_DOUBLE_EQ(a.aEP, 0);  // missing column

  const UsageRecord b = to_usage_record(rows, 1, p);
  EXPECT_EQ(b.id, 0);  // "4.0" is no integer
  EXPECT_DOUBLE_EQ(b.aCPU, 1);
  EXPECT_DOUBLE_EQ(b.mCPU, -0.07);
  EXPECT_DOUBLE_EQ(b.aIO, 3);
  EXPECT_DOUBLE_EQ(b.IOf, 4);
  EXPECT_DOUBLE_EQ(b.anyF, 0);  // leading space is not a number
}

TEST(ToUsageRecord, HistoryRowsTakeTheBucketAndTheRequestedAccount) {
  ResultSet rows({"time_bucket", "aCPU"});
  for (const char* v : {"1700000040", "100", "1700000040.0", "100", "-60", "1"}) ASSERT_TRUE(rows.push_value(v));
  QueryParams p = params(0, 1);
  p.id = 9;
  p.time_unit = 60;
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{1700000040, 1700000100}, {0, 60}, {-60, 0}};
  for (std::size_t r = 0; r < expected.size(); ++r) {
    const UsageRecord rec = to_usage_record(rows, r, p);
    EXPECT_EQ(rec.id, 9);
    EXPECT_EQ(rec.from, expected[r].first);
    EXPECT_EQ(rec.to, expected[r].second);
  }
}

TEST(Round3, HalfAwayFromZero) {
  const std::vector<std::pair<double, double>> cases{{0.0625, 0.063},   {-0.0625, -0.063}, {0.1875, 0.188},
                                                     {-0.1875, -0.188}, {1.23456, 1.235},  {2, 2},
                                                     {0.0004, 0},       {1e15, 1e15}};
  for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(round3(in), out) << in;
}

TEST(HistoryCap, WarnsOnlyWithoutLimitAtTheCap) {
  DiagCapture diag;
  QueryParams p = params(0, 1);
  p.id = 1;
  EXPECT_FALSE(warn_if_history_capped(p, 7999999));
  p.limit = 10;
  EXPECT_FALSE(warn_if_history_capped(p, 9000000));
  EXPECT_TRUE(warnings(diag).empty());
  p.limit = 0;
  EXPECT_TRUE(warn_if_history_capped(p, 8000000));
  ASSERT_EQ(warnings(diag).size(), 1u);
  EXPECT_EQ(warnings(diag)[0],
            "history_show: single-user result reached the safety cap of 8000000 rows; oldest buckets dropped "
            "\xE2\x80\x94 narrow the time range or lower keep_history_days");
}

}  // namespace
}  // namespace tessaro::db
