// Tests of the fault times on a real SQLite file: raw rows, hourly rows as their hour, other
// servers, rows without faults and the hourly span.
#include "db/queries/fault_times.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/queries/test_database.h"

namespace tessaro::db {
namespace {

using testing::TempStatsFile;

constexpr std::int64_t F = 1700002800;

std::string row(std::string_view table, std::int64_t id, std::int64_t created, std::string_view fault_column = "",
                std::string_view server = "srv") {
  if (fault_column.empty())
    return fmt::format("INSERT INTO {} (id, created, server_id) VALUES ({}, {}, '{}');\n", table, id, created, server);
  return fmt::format("INSERT INTO {} (id, created, server_id, {}) VALUES ({}, {}, '{}', 2);\n", table, fault_column, id,
                     created, server);
}

TEST(FaultTimes, FirstAndLastFaultingRowPerAccount) {
  TempStatsFile f;
  const std::string raw = "qex_stats2_history";
  const std::string hourly = "qex_stats2_history_x60";
  f.exec(row(raw, 7, F + 60) + row(raw, 7, F + 120, "cpu_fault") + row(raw, 7, F + 180, "iops_fault") +
         row(raw, 7, F + 240) + row(raw, 8, F + 300, "memphy_fault") + row(raw, 8, F + 90, "mep_fault", "other") +
         row(raw, 9, F + 100, "io_fault") +         // not asked for
         row(raw, 7, F + 4000, "cpu_fault") +       // inside the hourly span: the hourly row stands for it
         row(hourly, 7, F + 7199, "nproc_fault") +  // the hour F + 3600 .. F + 7199
         row(raw, 8, F + 7300, "mem_fault"));
  StatsDb db = f.open();
  const AggregatedRange span{F + 3600, F + 7199};
  std::vector<const Resource*> every;
  for (const Resource& r : kResources) every.push_back(&r);
  auto got = find_fault_times(db, {"srv", {7, 8, 10}, F, F + 7500, span, every});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(7), (FaultTimes{F + 120, F + 7199}));
  EXPECT_EQ(got->at(8), (FaultTimes{F + 300, F + 7300}));

  // Without the span the raw rows count, and the window cuts.
  got = find_fault_times(db, {"srv", {7}, F + 150, F + 5000, std::nullopt, every});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(7), (FaultTimes{F + 180, F + 4000}));

  // Only the faults of the resources asked for.
  got = find_fault_times(db, {"srv", {7, 8}, F, F + 7500, span, {&kResources[0]}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(7), (FaultTimes{F + 120, F + 120}));

  // More accounts than one compound SELECT takes: asked in parts.
  std::vector<std::int64_t> many(1234);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 100000 + static_cast<std::int64_t>(i);
  many[777] = 8;
  got = find_fault_times(db, {"srv", many, F, F + 7500, span, every});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(8), (FaultTimes{F + 300, F + 7300}));

  for (const FaultQuery& none :
       {FaultQuery{"srv", {}, F, F + 7500, span, every}, FaultQuery{"srv", {7}, F, F + 7500, span, {}}}) {
    got = find_fault_times(db, none);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

TEST(FaultTimes, TheStatementWalksEachPartOfTheWindowToItsFirstAndLastFault) {
  const std::string part = " AND (cpu_fault > 0) ORDER BY created ";
  const auto edge = [&](std::string_view table, std::string_view range, std::string_view order) {
    return "(SELECT created FROM " + std::string(table) + " WHERE id = a.id AND server_id = __SID_PH__ AND " +
           std::string(range) + part + std::string(order) + " LIMIT 1)";
  };
  const std::string raw = "qex_stats2_history", hourly = "qex_stats2_history_x60";
  const std::string before = "created >= 100 AND created < 120", span = "created >= 120 AND created <= 160",
                    after = "created > 160 AND created < 200";
  EXPECT_EQ(fault_times_text({"srv", {7, 8}, 100, 200, AggregatedRange{120, 160}, {&kResources[0]}}),
            "SELECT a.id, COALESCE(" + edge(raw, before, "ASC") + ", " + edge(hourly, span, "ASC") + " - 3599, " +
                edge(raw, after, "ASC") + "), COALESCE(" + edge(raw, after, "DESC") + ", " +
                edge(hourly, span, "DESC") + ", " + edge(raw, before, "DESC") +
                ") FROM (SELECT 7 AS id UNION ALL SELECT 8 AS id) AS a");
  EXPECT_EQ(fault_times_text({"srv", {9}, 100, 200, std::nullopt, {&kResources[0]}}),
            "SELECT a.id, " + edge(raw, "created >= 100 AND created < 200", "ASC") + ", " +
                edge(raw, "created >= 100 AND created < 200", "DESC") + " FROM (SELECT 9 AS id) AS a");
}

}  // namespace
}  // namespace tessaro::db
