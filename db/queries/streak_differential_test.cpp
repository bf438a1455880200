// Differential test of the streaks: the generated databases of the in-process differential test,
// each crossed with windows around the hourly span, bucket widths, filters, accounts and the
// fewest buckets; every streak list is computed in-process and by the statement and must be the
// same (or the run left to the statement, which only the odd shapes may need).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/queries/inprocess_streak.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/streak.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"
#include "db/queries/test_shapes.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

using testing::Expect;
using testing::Shape;
using testing::TempStatsFile;

StreakParams variant(std::size_t i) {
  using Names = std::vector<std::string>;
  static const std::vector<std::int64_t> widths{3600, 86400, 7200, 600, 60, 10800, 1};
  static const std::vector<std::int64_t> fewest{1, 2, 3, 1, 5};
  static const std::vector<std::optional<Names>> faults{Names{"any"},        Names{"cpu"}, std::nullopt,
                                                        Names{"pmem", "io"}, Names{"any"}, std::nullopt};
  static const std::vector<double> thresholds{1, 2, 0, 1, 3};
  static const std::vector<std::optional<Names>> usages{std::nullopt, std::nullopt,          Names{"cpu"},  Names{"ep"},
                                                        std::nullopt, Names{"iops", "vmem"}, Names{"bogus"}};
  static const std::vector<double> ratios{0.9, 0.5, 0.07, 1};
  static const std::vector<std::optional<std::vector<std::int64_t>>> ids{
      std::nullopt, std::nullopt, std::vector<std::int64_t>{1003, 1001, 1000001002, 999999}, std::nullopt,
      std::vector<std::int64_t>{}};
  StreakParams p;
  p.width = widths[i % widths.size()];
  p.at_least = fewest[i % fewest.size()];
  p.report.by_fault = testing::fault_filter(faults[i % faults.size()], thresholds[i % thresholds.size()]);
  p.report.by_usage = testing::usage_filter(usages[i % usages.size()], ratios[i % ratios.size()]);
  p.report.ids = ids[i % ids.size()];
  return p;
}

constexpr std::size_t kVariants = 14;

struct Tally {
  std::size_t lists = 0, in_process = 0, left = 0, accounts = 0;
};

void compare(StatsDb& db, const StreakParams& p, Tally& tally, const std::string& where) {
  ++tally.lists;
  const auto range = find_aggregated_range(db, p.report);
  ASSERT_TRUE(range.has_value()) << where;
  const auto mine = streaks_in_process(testing::sqlite_of(db), p, *range);
  // The same streaks with the scans shared by three threads, whatever their rows.
  const auto shared = streaks_in_process(testing::sqlite_of(db), p, *range, ScanPlan{3, 0});
  ASSERT_EQ(shared.has_value(), mine.has_value()) << where << ": three threads";
  if (mine) { ASSERT_EQ(*shared, *mine) << where << ": three threads"; }
  const auto reference = read_streaks(db, p, testing::kByStatements);
  if (!mine) {
    ++tally.left;
    return;
  }
  ++tally.in_process;
  ASSERT_TRUE(reference.has_value()) << where << ": the statement failed (" << reference.error().message() << ")";
  ASSERT_EQ(*mine, *reference) << where << ": " << mine->size() << " against " << reference->size() << " accounts";
  tally.accounts += mine->size();
}

TEST(StreakDifferential, GeneratedDatabasesGiveTheStatementsStreaks) {
  Tally total;
  for (const Shape& shape : testing::shapes()) {
    SCOPED_TRACE(shape.name);
    TempStatsFile file(shape.loose ? testing::kLooseSchema : TempStatsFile::fixture_schema());
    testing::load(file, shape);
    StatsDb db = file.open();
    const Tally before = total;
    std::size_t i = 0;
    for (const auto& [from, to] : testing::windows(shape.shift)) {
      for (std::size_t k = 0; k < kVariants; ++k, ++i) {
        StreakParams p = variant(i);
        p.report.server_id = "srv";
        p.report.from = from;
        p.report.to = to;
        compare(db, p, total, fmt::format("{}, window {}..{}, variant {}", shape.name, from, to, i));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Clean integer data never needs the statement; the odd shapes still give most lists in-process.
    const std::size_t left = total.left - before.left;
    EXPECT_TRUE(shape.expect == Expect::InProcess ? left == 0 : total.in_process > before.in_process) << left;
  }
  EXPECT_GT(total.accounts, 100u) << "the variants find streaks, not only empty lists";
  std::printf("%zu streak lists: %zu in-process and identical (%zu accounts), %zu left to the statement\n", total.lists,
              total.in_process, total.accounts, total.left);
}

}  // namespace
}  // namespace tessaro::db
