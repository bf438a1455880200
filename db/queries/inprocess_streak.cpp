// In-process streaks: the raw instant rows counted per bucket (when a usage filter needs the
// averages), then one pass over the window's rows in which each account's rows arrive in
// ascending time (as each range scan reads its index); an account's bucket is finished and held
// to the filter when its first row of a later bucket arrives. A bucket is
// CAST(at / width AS INTEGER) * width, `at` an hourly row's stamp less kHourTail: integer division
// truncates toward zero, as C++'s does.
#include "db/queries/inprocess_streak.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/numbers.h"
#include "db/queries/group_figures.h"
#include "db/queries/having.h"
#include "db/queries/row_scan.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {
namespace {

std::int64_t bucket_of(std::int64_t at, std::int64_t width) { return at / width * width; }

// The raw instant rows of the window per bucket.
class InstantBuckets final : public ScanVisitor {
 public:
  explicit InstantBuckets(std::int64_t width) : width_(width) {}
  std::unordered_map<std::int64_t, std::int64_t> counts;

  bool row(const SqliteRow& r) override {
    std::int64_t created = 0;
    if (!r.integers(0, std::span(&created, 1))) return fall_back(Fallback::NotAnInteger);
    ++counts[bucket_of(created, width_)];
    return true;
  }

 private:
  std::int64_t width_;
};

// One account: its open bucket's rows and the buckets kept so far.
struct Account {
  std::int64_t id = 0;
  bool open = false;
  std::int64_t bucket = 0;
  GroupAccumulator rows;
  StreakRow streak;
};

class BucketRows final : public ScanVisitor {
 public:
  BucketRows(std::int64_t width, const Having& having, const InstantBuckets* instants)
      : width_(width), having_(having), instants_(instants) {}
  std::vector<Account> accounts;

  bool row(const SqliteRow& r) override {
    // id, [time,] created, the resource values
    std::array<std::int64_t, 3 + kRowValues> v;
    const std::size_t lead = hourly ? 3 : 2;
    switch (read_account_row(r, std::span(v.data(), lead + kRowValues))) {
      case AccountRow::Instant: return true;
      case AccountRow::NotAnInteger: return fall_back(Fallback::NotAnInteger);
      case AccountRow::Read: break;
    }
    const std::int64_t created = v[lead - 1];
    const std::int64_t bucket = bucket_of(hourly ? core::wrapping_add(created, -kHourTail) : created, width_);
    auto [at, added] = slots_.try_emplace(v[0], accounts.size());
    if (added) {
      accounts.emplace_back();
      accounts.back().id = accounts.back().streak.id = v[0];
    }
    Account& a = accounts[at->second];
    if (a.open && bucket != a.bucket) {
      if (bucket < a.bucket) return fall_back(Fallback::OutOfOrder);
      if (auto done = close(a); !done) return fall_back(done.error());
    }
    if (!a.open) {
      a.open = true;
      a.bucket = bucket;
      a.rows = GroupAccumulator{};
    }
    const std::span<const std::int64_t, kRowValues> values(v.data() + lead, kRowValues);
    return a.rows.add(values, hourly ? v[1] : 1, true) || fall_back(Fallback::ProductOverflow);
  }

  /// Finishes the account's open bucket and keeps it when the filter holds.
  InProcess<void> close(Account& a) const {
    if (!a.open) return {};
    a.open = false;
    std::int64_t instants = 1;
    if (instants_ != nullptr) {
      const auto it = instants_->counts.find(a.bucket);
      if (it != instants_->counts.end()) instants = std::max<std::int64_t>(it->second, 1);
    }
    const auto figures = a.rows.finish(instants);
    if (!figures) return std::unexpected(figures.error());
    if (having_.empty() || having_.keeps(*figures)) {
      if (a.streak.buckets++ == 0) a.streak.first = a.bucket;
      a.streak.last = a.bucket;
    }
    return {};
  }

 private:
  std::int64_t width_;
  const Having& having_;
  const InstantBuckets* instants_;
  std::unordered_map<std::int64_t, std::size_t> slots_;
};

}  // namespace

InProcess<std::vector<StreakRow>> streaks_in_process(SqliteBackend& db, const StreakParams& params,
                                                     const std::optional<AggregatedRange>& range) {
  const QueryParams& p = params.report;
  if (params.width < 1) return std::unexpected(Fallback::BucketWidthBelowOne);
  const auto having = Having::make(db, p);
  if (!having) return std::unexpected(having.error());

  // Only a usage condition reads the averages, which divide by the bucket's instants.
  std::optional<InstantBuckets> instants;
  if (p.by_usage && !p.by_usage->resources.empty()) {
    instants.emplace(params.width);
    for (const RangeScan& scan : range_scans(p, std::nullopt, ScanShape{"created", false, {}, " AND id = 0", false})) {
      if (auto ran = run_scan(db, scan, false, p.server_id, *instants); !ran) return std::unexpected(ran.error());
    }
  }

  const std::string rest = "created, " + resource_columns();
  std::string filter;
  append_id_filter(filter, "id", p.ids);
  BucketRows rows(params.width, *having, instants ? &*instants : nullptr);
  for (const RangeScan& scan : range_scans(p, range, ScanShape{"id", true, rest, filter, false})) {
    if (auto ran = run_scan(db, scan, false, p.server_id, rows); !ran) return std::unexpected(ran.error());
  }
  std::vector<StreakRow> out;
  for (Account& a : rows.accounts) {
    if (auto done = rows.close(a); !done) return std::unexpected(done.error());
    if (a.streak.buckets >= params.at_least) out.push_back(a.streak);
  }
  std::sort(out.begin(), out.end(), [](const StreakRow& a, const StreakRow& b) { return a.id < b.id; });
  return out;
}

}  // namespace tessaro::db
