// Differential test of the in-process reports: generated statistics databases of several shapes,
// each crossed with windows around the hourly span and with the reports' filters, orders, limits,
// accounts and bucket widths; every report is computed in-process (a summary both on one thread
// and shared by three) and by the report statements, and the records must be identical byte for
// byte (or the run must have been left to the statements, which only the odd shapes may need).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/queries/fault_times.h"
#include "db/queries/inprocess_history.h"
#include "db/queries/inprocess_summary.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/row_scan.h"
#include "db/queries/statement.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"
#include "db/queries/test_shapes.h"
#include "db/queries/usage.h"
#include "tools/sample_model.h"
#include "tools/sample_sinks.h"

namespace tessaro::db {
namespace {

using testing::Expect;
using testing::identical;
using testing::kFirstUid;
using testing::Shape;
using testing::shapes;
using testing::statements_history_show;
using testing::TempStatsFile;
using testing::windows;

QueryParams summary_variant(std::size_t i) {
  static const std::vector<std::string> orders = [] {
    std::vector<std::string> o(kAggregateAliases.begin(), kAggregateAliases.end());
    o.insert(o.end(), {"bogus", "acpu", "IOPSF"});
    return o;
  }();
  static const std::vector<std::uint32_t> limits{0, 0, 1, 3, 0, 1000, 7};
  static const std::vector<std::optional<std::vector<std::int64_t>>> ids{
      std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1003, 1001, 1000001002, 999999, 1002},
      std::vector<std::int64_t>{}};
  using Names = std::vector<std::string>;
  static const std::vector<std::optional<Names>> usages{
      std::nullopt, Names{"cpu"},   std::nullopt,       Names{"ep"},   Names{"VMem"}, Names{"pmem"},
      std::nullopt, Names{"nproc"}, Names{"io", "cpu"}, Names{"iops"}, Names{"bogus"}};
  static const std::vector<double> ratios{0.9, 0, 0.07, 0.5, 1, 1.5, 0.3};
  static const std::vector<std::optional<Names>> faults{std::nullopt, Names{"any"}, std::nullopt,
                                                        Names{"cpu"}, Names{"ANY"}, Names{"pmem", "io"},
                                                        std::nullopt, Names{"ep"},  Names{"iops"}};
  static const std::vector<double> thresholds{1, 0, 2.5, 5, 4294967295.0};
  QueryParams p;
  p.order_by = testing::sort_key(orders[i % orders.size()]);
  p.limit = limits[i % limits.size()];
  p.ids = ids[i % ids.size()];
  p.by_usage = testing::usage_filter(usages[i % usages.size()], ratios[i % ratios.size()]);
  p.by_fault = testing::fault_filter(faults[i % faults.size()], thresholds[i % thresholds.size()]);
  p.whole_hours = i % 4 == 3;  // as the reports for people read the hourly span
  return p;
}

QueryParams history_variant(std::size_t i) {
  static const std::vector<std::int64_t> accounts{kFirstUid, kFirstUid + 5, 1000000000 + kFirstUid + 1, 999999,
                                                  0,         kFirstUid + 9};
  static const std::vector<std::int64_t> units{60, 1, 7, 300, 1000, 3600, 86400, 100000};
  static const std::vector<std::uint32_t> limits{0, 0, 1, 5, 0};
  QueryParams p;
  p.id = accounts[i % accounts.size()];
  p.time_unit = units[i % units.size()];
  p.limit = limits[i % limits.size()];
  p.hour_rows = i % 3 == 1;  // the reports for people keep hourly rows as hours under an hour
  p.whole_hours = i % 2 == 1;
  return p;
}

// At least as many as the longest filter list has entries (11), so within each window every filter
// value is used at least once.
constexpr std::size_t kSummaryVariants = 33;
// Twice the number of widths, so each window sees every width twice, and every account and limit
// at least once.
constexpr std::size_t kHistoryVariants = 16;

struct Tally {
  std::size_t reports = 0, in_process = 0, left = 0, left_out_of_order = 0, failed_statements = 0;
};

// The fault times a summary gathers while it reads its rows, on one thread and on three, must be
// those of their statement for every account the summary lists.
void compare_fault_times(StatsDb& db, const QueryParams& p, const AggregatedRange* range,
                         const std::vector<UsageRecord>& listed, const std::string& where) {
  auto& sqlite = dynamic_cast<SqliteBackend&>(db.backend());
  std::vector<const Resource*> resources;
  for (const Resource& r : kResources)
    if (p.limit % 2 == 0 || &r == &kResources[0]) resources.push_back(&r);
  GatheredFaultTimes one{resources, {}, false};
  GatheredFaultTimes three{resources, {}, false};
  QueryParams q = p;
  q.fault_times = &one;
  const std::optional<AggregatedRange> span = range ? std::optional(*range) : std::nullopt;
  ASSERT_TRUE(summary_in_process(sqlite, q, span).has_value()) << where;
  q.fault_times = &three;
  ASSERT_TRUE(summary_in_process(sqlite, q, span, ScanPlan{3, 0}).has_value()) << where;
  if (!one.complete) return;  // a time that is not an integer: the statement answers
  ASSERT_TRUE(three.complete) << where;
  EXPECT_EQ(one.found, three.found) << where << ": three threads";
  FaultQuery query{p.server_id, {}, p.from, p.to, span, resources};
  for (const UsageRecord& r : listed) query.ids.push_back(r.id);
  auto reference = find_fault_times(db, query);
  ASSERT_TRUE(reference.has_value()) << where;
  for (const std::int64_t id : query.ids) {
    const auto mine = one.found.find(id);
    const auto theirs = reference->find(id);
    ASSERT_EQ(mine != one.found.end(), theirs != reference->end()) << where << ": account " << id;
    if (theirs != reference->end()) { EXPECT_EQ(mine->second, theirs->second) << where << ": account " << id; }
  }
}

// One report both ways; the in-process result, when there is one, must equal the statements'.
void compare(StatsDb& db, const QueryParams& p, Tally& tally, const std::string& where) {
  ++tally.reports;
  auto range = find_aggregated_range(db, p);
  ASSERT_TRUE(range.has_value()) << where;
  auto& sqlite = dynamic_cast<SqliteBackend&>(db.backend());
  const auto scanned = scan_aggregated_range(sqlite, p);
  ASSERT_TRUE(scanned.has_value()) << where;
  ASSERT_EQ(*scanned, *range) << where;
  const auto mine = p.id ? history_in_process(sqlite, p, *range) : summary_in_process(sqlite, p, *range);
  if (!p.id) {
    // The same summary with its scans shared by three threads, whatever its rows.
    const auto shared = summary_in_process(sqlite, p, *range, ScanPlan{3, 0});
    ASSERT_EQ(shared.has_value(), mine.has_value()) << where << ": three threads";
    if (mine) { ASSERT_TRUE(identical(*shared, *mine)) << where << ": three threads"; }
  }
  const auto reference = statements_history_show(db, p);
  if (!reference) ++tally.failed_statements;
  if (!mine) {
    // Before the epoch a raw bucket truncated toward zero can start after the first hourly row
    // kept as an hour: the scans' times no longer ascend by bucket, and the statements answer.
    const bool order = p.hour_rows && p.from < 0 && mine.error() == Fallback::OutOfOrder;
    ++(order ? tally.left_out_of_order : tally.left);
    return;
  }
  ++tally.in_process;
  ASSERT_TRUE(reference.has_value()) << where << ": the statement failed (" << reference.error().message()
                                     << ") where the in-process report gave figures";
  ASSERT_TRUE(identical(*mine, *reference))
      << where << ": " << mine->size() << " against " << reference->size() << " records";
  if (!p.id) compare_fault_times(db, p, range->has_value() ? &**range : nullptr, *mine, where);
}

TEST(InProcessDifferential, GeneratedDatabasesGiveTheStatementsRecords) {
  Tally total;
  std::size_t databases = 0;
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    TempStatsFile file(shape.loose ? testing::kLooseSchema : TempStatsFile::fixture_schema());
    testing::load(file, shape);
    ++databases;
    StatsDb db = file.open();
    Tally tally;
    std::size_t variant = 0;
    for (const auto& [from, to] : windows(shape.shift)) {
      for (std::size_t k = 0; k < kSummaryVariants + kHistoryVariants; ++k, ++variant) {
        QueryParams p = k < kSummaryVariants ? summary_variant(variant) : history_variant(variant);
        p.server_id = "srv";
        p.from = from;
        p.to = to;
        compare(db, p, tally, fmt::format("{}, window {}..{}, variant {}", shape.name, from, to, variant));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    if (shape.expect == Expect::InProcess) {
      EXPECT_EQ(tally.left, 0u) << "clean integer data must never need the statements";
    } else {
      EXPECT_GT(tally.left, 0u);
      EXPECT_GT(tally.in_process, 0u) << "windows without odd rows are still computed in-process";
    }
    total.reports += tally.reports;
    total.in_process += tally.in_process;
    total.left += tally.left;
    total.failed_statements += tally.failed_statements;
  }
  EXPECT_GT(total.failed_statements, 0u) << "an overflow that fails the statement is among the cases";
  std::printf(
      "%zu databases x %zu reports each: %zu reports, %zu in-process and identical, %zu left to the "
      "statements (%zu of which failed there)\n",
      databases, total.reports / databases, total.reports, total.in_process, total.left, total.failed_statements);
}

// The generated shapes hold every kind of account the generator knows.
TEST(InProcessDifferential, ShapesCoverEveryKindOfAccount) {
  std::map<tools::Profile, int> profiles;
  bool reseller = false;
  for (const Shape& shape : shapes()) {
    for (const auto& [server, seed] : shape.servers) {
      tools::SampleOptions o;
      o.accounts = testing::kAccounts;
      o.seed = seed;
      o.first_uid = kFirstUid;
      for (const auto& a : tools::make_accounts(o)) {
        ++profiles[a.profile];
        reseller |= a.id > 1000000000;
      }
    }
  }
  for (const auto p : {tools::Profile::Idle, tools::Profile::Normal, tools::Profile::NearLimit, tools::Profile::Faulty})
    EXPECT_GT(profiles[p], 0) << static_cast<int>(p);
  EXPECT_TRUE(reseller);
}

}  // namespace
}  // namespace tessaro::db
