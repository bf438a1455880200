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
#include "db/queries/usage.h"
#include "tools/sample_model.h"
#include "tools/sample_sinks.h"

namespace tessaro::db {
namespace {

using testing::identical;
using testing::statements_history_show;
using testing::TempStatsFile;

constexpr std::int64_t kNow = 1710000000 - 1710000000 % 600;
constexpr std::int64_t kInterval = 600;
constexpr std::int64_t kDays = 3;
constexpr std::int64_t kFirstUid = 1001;
constexpr std::int64_t kAccounts = 16;
constexpr std::int64_t kShift = -(kNow / 3600 + 48) * 3600;  // moves a sample before the epoch

// Every column of a table, without types or constraints: values keep the class they were given.
const std::string kLooseSchema =
    "CREATE TABLE qex_stats2_history (id, created, server_id, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, "
    "io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, "
    "liops, iops, iops_fault);"
    "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit, cpu_fault, mep, mep_limit, "
    "mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, "
    "nproc_fault, liops, iops, iops_fault);"
    "CREATE TABLE qex_stats2_history_brell (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
    "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict);"
    "CREATE INDEX raw_created ON qex_stats2_history (server_id, created);"
    "CREATE INDEX raw_id ON qex_stats2_history (id, server_id, created);"
    "CREATE INDEX hourly_created ON qex_stats2_history_x60 (server_id, created);"
    "CREATE INDEX hourly_id ON qex_stats2_history_x60 (id, server_id, created);";

enum class Expect { InProcess, SomeLeftToStatements };

struct Shape {
  std::string name{};
  bool loose = false;
  std::vector<std::pair<std::string, std::uint64_t>> servers{};  // server id and seed; "srv" is queried
  std::int64_t raw_days = 2;
  std::int64_t hourly_days = -1;
  std::string mutation{};  // SQL applied after loading
  std::int64_t shift = 0;  // added to every time
  Expect expect = Expect::InProcess;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all{
      {.name = "plain", .servers = {{"srv", 1}}},
      {.name = "several servers", .servers = {{"srv-b", 3}, {"srv", 2}, {"other", 4}}},
      {.name = "raw rows only", .servers = {{"srv", 5}}, .raw_days = 3, .hourly_days = 0},
      {.name = "hourly rows only", .servers = {{"srv", 6}}, .raw_days = 0},
      {.name = "zero weights and limits, negative usage",
       .servers = {{"srv", 7}},
       .mutation = "UPDATE qex_stats2_history_x60 SET time = 0 WHERE rowid % 5 = 0;"
                   "UPDATE qex_stats2_history_x60 SET time = -time WHERE rowid % 23 = 0;"
                   "UPDATE qex_stats2_history SET cpu_limit = 0 WHERE rowid % 7 = 0;"
                   "UPDATE qex_stats2_history_x60 SET mem_limit = 0, lnproc = -3 WHERE rowid % 11 = 0;"
                   "UPDATE qex_stats2_history SET mep = -mep, iops = 0 WHERE rowid % 13 = 0;"},
      {.name = "values near the 64-bit edges that fit",
       .servers = {{"srv", 8}},
       .mutation = "UPDATE qex_stats2_history SET memphy = 4000000000000000 WHERE id = 1001;"
                   "UPDATE qex_stats2_history_x60 SET memphy = 4000000000000000 WHERE id = 1001;"
                   "UPDATE qex_stats2_history SET lmemphy = 9223372036854775807, cpu_limit = -9223372036854775807 "
                   "WHERE id = 1002;"
                   "UPDATE qex_stats2_history SET cpu_fault = 0, mep_fault = 0, io_fault = 0, mem_fault = 0, "
                   "memphy_fault = 0, nproc_fault = 0, iops_fault = 0 WHERE id = 1003;"
                   "UPDATE qex_stats2_history_x60 SET cpu_fault = 0, mep_fault = 0, io_fault = 0, mem_fault = 0, "
                   "memphy_fault = 0, nproc_fault = 0, iops_fault = 0 WHERE id = 1003;"
                   "UPDATE qex_stats2_history SET io_fault = 9223372036854775000 WHERE rowid = "
                   "(SELECT MAX(rowid) FROM qex_stats2_history WHERE id = 1003);"},
      {.name = "sums and products past 64 bits",
       .servers = {{"srv", 9}},
       .mutation = "UPDATE qex_stats2_history SET cpu = 5000000000000000000 WHERE id = 1001 AND rowid % 97 = 0;"
                   "UPDATE qex_stats2_history_x60 SET cpu = 500000000000000000 WHERE id = 1001 AND rowid % 7 = 0;"
                   "UPDATE qex_stats2_history_x60 SET io = 2000000000000000000 WHERE id = 1002 AND rowid % 5 = 0;",
       .expect = Expect::SomeLeftToStatements},
      {.name = "NULL, text, blob and real values",
       .loose = true,
       .servers = {{"srv", 10}},
       .mutation = "UPDATE qex_stats2_history SET cpu = NULL WHERE rowid % 97 = 0;"
                   "UPDATE qex_stats2_history SET mem = 'abc' WHERE rowid % 89 = 0;"
                   "UPDATE qex_stats2_history SET io = x'00' WHERE rowid % 83 = 0;"
                   "UPDATE qex_stats2_history SET nproc = 2.5 WHERE rowid % 79 = 0;"
                   "UPDATE qex_stats2_history SET iops = '12' WHERE rowid % 73 = 0;"
                   "UPDATE qex_stats2_history SET created = created + 0.5 WHERE rowid % 211 = 0;"
                   "UPDATE qex_stats2_history SET id = 'x' WHERE rowid % 307 = 0;"
                   "UPDATE qex_stats2_history_x60 SET time = NULL WHERE rowid % 31 = 0;"
                   "UPDATE qex_stats2_history_x60 SET time = 1.5 WHERE rowid % 37 = 0;",
       .expect = Expect::SomeLeftToStatements},
      {.name = "times before the epoch",
       .servers = {{"srv", 11}},
       .mutation = fmt::format("UPDATE qex_stats2_history SET created = created + {0};"
                               "UPDATE qex_stats2_history_x60 SET created = created + {0};",
                               kShift),
       .shift = kShift},
  };
  return all;
}

// Every server's generated rows in the shape's file.
void load(const TempStatsFile& target, const Shape& shape) {
  tools::SampleOptions o;
  o.accounts = kAccounts;
  o.days = kDays;
  o.interval = kInterval;
  o.raw_days = shape.raw_days;
  o.hourly_days = shape.hourly_days;
  o.now = kNow;
  o.first_uid = kFirstUid;
  testing::load_generated(target, shape.servers, o);
  if (!shape.mutation.empty()) target.exec(shape.mutation);
}

// Windows around the hourly span: inside it, at its hour ends, across the start of the raw rows,
// before and after all data. The last hourly row is stamped `hour` (the end of an hour).
std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t shift) {
  const std::int64_t now = kNow, hour = (kNow + 1) / 3600 * 3600 - 1;
  const std::int64_t first = kNow - (kDays * 86400 / kInterval - 1) * kInterval;
  std::vector<std::pair<std::int64_t, std::int64_t>> out{
      {now - 600, now + 1},            // raw rows only
      {now - 3599, now + 1},           // one hour: no hourly rows
      {now - 3600, now + 1},           // one second longer: the span is looked up
      {hour - 3 * 3600 - 3599, hour},  // hourly rows stamped at the window's end count
      {hour - 5 * 3600 + 1, hour + 1},
      {now - 86400 + 1800, now + 1},                // starts inside an hour
      {now - 2 * 86400 - 5000, now - 86400 + 123},  // across the start of the raw rows
      {first - 7200, first + 7200},                 // starts before the data
      {first - 86400, now + 86400},                 // everything
      {now + 3600, now + 7200},                     // after the data
      {first - 86400, first - 3600},                // before it
  };
  for (auto& w : out) {
    w.first += shift;
    w.second += shift;
  }
  return out;
}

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

constexpr std::size_t kSummaryVariants = 33;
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
    TempStatsFile file(shape.loose ? kLooseSchema : TempStatsFile::fixture_schema());
    load(file, shape);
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
      o.accounts = kAccounts;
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
