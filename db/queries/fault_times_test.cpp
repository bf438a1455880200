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

  for (const FaultQuery& none :
       {FaultQuery{"srv", {}, F, F + 7500, span, every}, FaultQuery{"srv", {7}, F, F + 7500, span, {}}}) {
    got = find_fault_times(db, none);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

TEST(FaultTimes, TheStatementReadsBothTablesOfTheAccountsAskedFor) {
  std::vector<const Resource*> every;
  for (const Resource& r : kResources) every.push_back(&r);
  EXPECT_EQ(fault_times_text({"srv", {7, 8}, 100, 200, AggregatedRange{120, 160}, every}),
            "SELECT id, MIN(first), MAX(last) FROM (SELECT id, MIN(created) AS first, MAX(created) AS last FROM "
            "qex_stats2_history WHERE id IN (7,8) AND server_id = __SID_PH__ AND created >= 100 AND created < 200 AND "
            "NOT (created >= 120 AND created <= 160) AND (cpu_fault > 0 OR mep_fault > 0 OR mem_fault > 0 OR "
            "memphy_fault > 0 OR nproc_fault > 0 OR io_fault > 0 OR iops_fault > 0) GROUP BY id UNION ALL SELECT id, "
            "MIN(created) - 3599 AS first, MAX(created) AS last FROM qex_stats2_history_x60 WHERE id IN (7,8) AND "
            "server_id = __SID_PH__ AND created >= 120 AND created <= 160 AND (cpu_fault > 0 OR mep_fault > 0 OR "
            "mem_fault > 0 OR memphy_fault > 0 OR nproc_fault > 0 OR io_fault > 0 OR iops_fault > 0) GROUP BY id) AS "
            "f GROUP BY id");
}

}  // namespace
}  // namespace tessaro::db
