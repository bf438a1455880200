// Tests of the sample model: seed determinism, the instants and weights the report statements
// rely on, and the variety of accounts a realistic sample needs.
#include "tools/sample_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace tessaro::tools {
namespace {

constexpr std::int64_t kNow = 1710000000;  // not aligned to a minute or an hour

// Owns a copy of one emitted row, because the generator refills the same cell buffer for the next
// one.
struct Row {
  std::vector<Cell> cells;
  // `std::get` throws if the cell holds another alternative, so this reads ids, times, weights and
  // the other integer columns, not `server_id` or the rounded limiter sums.
  std::int64_t i(std::size_t k) const { return std::get<std::int64_t>(cells[k]); }
};

/// Keeps every row per table, with the column names, so tests can read values by name.
class Recorder : public RowSink {
 public:
  // The span may view a vector local to the writer, so its elements are copied; the names
  // themselves are string literals and outlive the recorder.
  std::expected<void, std::string> begin_table(std::string_view table,
                                               std::span<const std::string_view> columns) override {
    current_ = std::string(table);
    auto& cols = columns_[current_];
    cols.assign(columns.begin(), columns.end());
    return {};
  }
  std::expected<void, std::string> row(std::span<const Cell> cells) override {
    rows_[current_].push_back(Row{{cells.begin(), cells.end()}});
    return {};
  }
  std::expected<void, std::string> end_table() override { return {}; }

  // `operator[]` adds an empty list for a table that got no rows, so such a table reads as empty;
  // this is also why the method is not const.
  const std::vector<Row>& rows(std::string_view table) { return rows_[std::string(table)]; }
  // A missing name records a failure without stopping and yields the column count, which is no
  // valid cell index, so pass only names the table lists.
  std::size_t col(std::string_view table, std::string_view name) {
    const auto& cols = columns_[std::string(table)];
    const auto it = std::find(cols.begin(), cols.end(), name);
    EXPECT_NE(it, cols.end()) << name;
    return static_cast<std::size_t>(it - cols.begin());
  }

 private:
  // Set by `begin_table`; `row` files its cells under this name, so a table must be opened before
  // its rows arrive.
  std::string current_;
  std::map<std::string, std::vector<std::string_view>> columns_;
  std::map<std::string, std::vector<Row>> rows_;
};

// Checks the options first, as `generate_sample` requires. Both expectations are non-fatal, so a
// failure is recorded and the rows gathered so far are still returned.
Recorder generate(const SampleOptions& o) {
  Recorder r;
  EXPECT_TRUE(check_options(o));
  EXPECT_TRUE(generate_sample(o, r));
  return r;
}

// At the default 60-second interval, 2 days give 2 * 86400 / 60 = 2880 instants, the latest 1440
// of them with account rows. The 40 users bring one reseller container.
SampleOptions small(std::uint64_t seed = 7) {
  SampleOptions o;
  o.accounts = 40;
  o.days = 2;
  o.raw_days = 1;
  o.now = kNow;
  o.seed = seed;
  return o;
}

bool same_rows(Recorder& a, Recorder& b, std::string_view table) {
  const auto& x = a.rows(table);
  const auto& y = b.rows(table);
  // Equal sizes keep `y[k]` in range below.
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (x[k].cells != y[k].cells) return false;
  return true;
}

TEST(SampleModel, SameSeedSameRowsOtherSeedOtherRows) {
  Recorder a = generate(small(7)), b = generate(small(7)), c = generate(small(8));
  for (const auto table : {kRawTable, kHourlyTable, kBrellTable}) EXPECT_TRUE(same_rows(a, b, table)) << table;
  // The seed also drives limits and levels, so a single differing raw row is enough.
  EXPECT_FALSE(same_rows(a, c, kRawTable));
}

struct Shape {
  std::int64_t days, raw_days, hourly_days, interval;
};

class SampleShape : public ::testing::TestWithParam<Shape> {};

TEST_P(SampleShape, InstantsWindowsAndWeights) {
  const Shape s = GetParam();
  SampleOptions o = small();
  o.days = s.days;
  o.raw_days = s.raw_days;
  o.hourly_days = s.hourly_days;
  o.interval = s.interval;
  Recorder r = generate(o);
  const std::int64_t last = kNow - kNow % s.interval;
  const std::int64_t instants = s.days * 86400 / s.interval;

  // An id-0 row at every instant of the whole retention, spaced by the interval.
  std::vector<std::int64_t> zero;
  std::set<std::int64_t> account_instants;
  // Id 0 cannot be an account, since `first_uid` is at least 1. The cast gives both branches type
  // void, and the set folds all accounts of one instant into one entry.
  for (const Row& row : r.rows(kRawTable))
    (row.i(0) == 0 ? zero.push_back(row.i(1)) : (void)account_instants.insert(row.i(1)));
  ASSERT_EQ(static_cast<std::int64_t>(zero.size()), instants);
  EXPECT_EQ(zero.back(), last);
  for (std::size_t k = 1; k < zero.size(); ++k) ASSERT_EQ(zero[k] - zero[k - 1], s.interval);
  // Account rows only in the raw part, and there at every instant (the first account is always present).
  if (s.raw_days == 0) {
    EXPECT_TRUE(account_instants.empty());
  } else {
    EXPECT_EQ(static_cast<std::int64_t>(account_instants.size()), s.raw_days * 86400 / s.interval);
    // Strictly greater, because the raw part excludes its start: one day at 45 seconds is 1920
    // instants, not 1921.
    EXPECT_GT(*account_instants.begin(), last - s.raw_days * 86400);
  }

  // Hourly rows: completed hours stamped with their last second, weights as sample counts.
  const std::int64_t per_hour = 3600 / s.interval;
  const std::size_t tcol = r.col(kHourlyTable, "time");
  std::set<std::int64_t> hours;
  for (const Row& row : r.rows(kHourlyTable)) {
    const std::int64_t created = row.i(1);
    ASSERT_EQ(created % 3600, 3599);
    ASSERT_LE(created, kNow);
    if (row.i(0) == 0) {
      // The id-0 row carries the full weight: 60 samples at 60 seconds, 80 at 45, 1 at 3600.
      EXPECT_EQ(row.i(tcol), per_hour);
      hours.insert(created);
    } else {
      // The writer drops an account whose sample count rounds to 0. With one sample an hour, an
      // idle account gets 0.2 * (0.5 to 1.5), at most 0.3, and so no row.
      EXPECT_GE(row.i(tcol), 1);
      EXPECT_LE(row.i(tcol), per_hour);
    }
  }
  const std::int64_t hourly = s.hourly_days < 0 ? s.days : s.hourly_days;
  // With `hourly_days` 0 the table is opened and closed without rows, so its columns are known and
  // the count is 0.
  EXPECT_EQ(static_cast<std::int64_t>(hours.size()), hourly * 24);
}

// Covers the negative default, no raw days, no hourly days, and one sample per hour.
INSTANTIATE_TEST_SUITE_P(Shapes, SampleShape,
                         ::testing::Values(Shape{2, 1, -1, 60}, Shape{3, 0, 1, 300}, Shape{1, 1, 0, 45},
                                           Shape{2, 2, 2, 3600}));

TEST(SampleModel, UsageStaysWithinLimitsAndFaultsOnlyAtTheLimit) {
  Recorder r = generate(small());
  const std::pair<const char*, const char*> pairs[] = {{"cpu", "cpu_limit"}, {"mep", "mep_limit"},  {"io", "io_limit"},
                                                       {"mem", "mem_limit"}, {"memphy", "lmemphy"}, {"nproc", "lnproc"},
                                                       {"iops", "liops"}};
  // Parallel to `pairs`: the same index must name the same resource.
  const char* faults[] = {"cpu_fault",    "mep_fault",   "io_fault",  "mem_fault",
                          "memphy_fault", "nproc_fault", "iops_fault"};
  // Id-0 rows pass too, with usage, limit and faults all 0. Hourly rows are left out because an
  // hour's average can lie below the limit while some of its samples faulted.
  for (const Row& row : r.rows(kRawTable)) {
    for (std::size_t k = 0; k < 7; ++k) {
      const auto usage = row.i(r.col(kRawTable, pairs[k].first));
      const auto limit = row.i(r.col(kRawTable, pairs[k].second));
      const auto fault = row.i(r.col(kRawTable, faults[k]));
      ASSERT_GE(usage, 0);
      if (limit > 0) { ASSERT_LE(usage, limit); }
      // Holds in one direction only: 99.7 under a limit of 100 rounds to 100 without a fault.
      if (fault > 0) { ASSERT_EQ(usage, limit) << pairs[k].first; }
    }
  }
}

TEST(SampleModel, ManyAccountsGiveResellersFaultsNearLimitsAndLimiterSamples) {
  SampleOptions o = small();
  o.accounts = 300;
  const auto accounts = make_accounts(o);
  std::set<std::int64_t> users;
  std::size_t resellers = 0, near = 0, faulty = 0, brell = 0;
  for (const auto& a : accounts) {
    // Containers follow all users in the list, so `users` is complete by the first lookup.
    if (a.id >= 1000000000) {
      ++resellers;
      EXPECT_TRUE(users.contains(a.id - 1000000000)) << "container of a known account";
      continue;
    }
    users.insert(a.id);
    near += a.profile == Profile::NearLimit;
    faulty += a.profile == Profile::Faulty;
    brell += a.brell;
  }
  EXPECT_EQ(users.size(), 300u);
  EXPECT_EQ(*users.begin(), o.first_uid);
  // 300 / 100 = 3 resellers, at user indexes 1, 100 and 200.
  EXPECT_EQ(resellers, 3u);
  // The profile shares put about 24 near-limit and 18 faulty accounts among 300, so the bounds
  // leave room for another seed.
  EXPECT_GT(near, 5u);
  EXPECT_GT(faulty, 5u);
  EXPECT_GT(brell, 5u);
  EXPECT_EQ(accounts.front().profile, Profile::Normal);

  // The rows show the same variety: faults somewhere, limiter samples for the chosen accounts.
  Recorder r = generate(o);
  std::int64_t fault_rows = 0;
  const std::size_t any = r.col(kRawTable, "cpu_fault");
  for (const Row& row : r.rows(kRawTable)) fault_rows += row.i(any) > 0;
  EXPECT_GT(fault_rows, 0);
  std::set<std::int64_t> brell_uids;
  for (const Row& row : r.rows(kBrellTable)) brell_uids.insert(row.i(1));
  // `generate_sample` rebuilds the same accounts from the same options, and each flagged one gets
  // a row at every raw instant. Containers are never flagged, so skipping them above loses
  // nothing.
  EXPECT_EQ(brell_uids.size(), brell);
}

TEST(SampleModel, OptionChecksNameTheBadOption) {
  // Each case spoils one option of a valid set, so the first failing check is the one meant. For
  // example, `first_uid` 999999990 plus 40 accounts passes 1000000000, and 3 raw days exceed the 2
  // days.
  const struct {
    void (*change)(SampleOptions&);
    const char* option;
  } cases[] = {
      {[](SampleOptions& o) { o.accounts = -1; }, "--accounts"},
      {[](SampleOptions& o) { o.days = 0; }, "--days"},
      {[](SampleOptions& o) { o.interval = 0; }, "--interval"},
      {[](SampleOptions& o) { o.raw_days = 3; }, "--raw-days"},
      {[](SampleOptions& o) { o.hourly_days = 9; }, "--hourly-days"},
      {[](SampleOptions& o) { o.now = 1000; }, "--now"},
      {[](SampleOptions& o) { o.first_uid = 999999990; }, "--first-uid"},
      {[](SampleOptions& o) { o.server_id.clear(); }, "--server-id"},
  };
  for (const auto& c : cases) {
    SampleOptions o = small();
    c.change(o);
    const auto result = check_options(o);
    ASSERT_FALSE(result) << c.option;
    EXPECT_NE(result.error().find(c.option), std::string::npos) << result.error();
  }
  // Shows that the unchanged baseline passes, so each failure above comes from its change.
  EXPECT_TRUE(check_options(small()));
}

}  // namespace
}  // namespace tessaro::tools
