// In-process history: the instant rows of the window counted per bucket, then the account's rows
// in ascending time, each bucket finished as soon as the next one starts, and the newest buckets
// kept up to the statement's cap. A bucket is CAST(created / width AS INTEGER) * width: integer
// division truncates toward zero, as C++'s does; hourly rows kept as hours go by created - 3599.
#include "db/queries/inprocess_history.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/posix.h"
#include "db/queries/group_figures.h"
#include "db/queries/row_scan.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

struct BucketCount {
  std::int64_t bucket = 0;
  std::int64_t instants = 0;
};

std::int64_t bucket_of(std::int64_t created, std::int64_t width) { return created / width * width; }

// Where the rows of one scan go: by the width, or (hourly rows kept as hours) by their hour's
// first second. A stamp below the least integer plus 3599 wraps, as the engine's would overflow.
struct Bucketing {
  std::int64_t width = 60;
  bool hour_rows = false;
  std::int64_t of(std::int64_t created, bool hourly) const {
    if (hourly && hour_rows) return hour_start(created);
    return bucket_of(created, width);
  }
};

// Instant rows per bucket, in ascending bucket order.
class InstantRows final : public ScanVisitor {
 public:
  explicit InstantRows(Bucketing buckets) : buckets_(buckets) {}
  std::vector<BucketCount> counts;

  bool row(const SqliteRow& r) override {
    std::int64_t created = 0;
    if (!r.integers(0, std::span(&created, 1))) return fall_back(Fallback::NotAnInteger);
    const std::int64_t bucket = buckets_.of(created, hourly);
    if (!counts.empty() && counts.back().bucket == bucket) {
      ++counts.back().instants;
    } else if (counts.empty() || counts.back().bucket < bucket) {
      counts.push_back({bucket, 1});
    } else {
      return fall_back(Fallback::OutOfOrder);
    }
    return true;
  }

 private:
  Bucketing buckets_;
};

// The account's rows in ascending time; a bucket is finished when the first row of a later one
// arrives, divided by its instant count (1 when it has none).
class BucketRows final : public ScanVisitor {
 public:
  BucketRows(const QueryParams& params, const std::optional<AggregatedRange>& range, Bucketing buckets,
             const std::vector<BucketCount>& counts)
      : params_(params), range_(range), buckets_(buckets), counts_(counts) {}
  std::vector<UsageRecord> records;

  bool row(const SqliteRow& r) override {
    // created, [time,] the resource values
    std::array<std::int64_t, 2 + kRowValues> v;
    const std::size_t lead = hourly ? 2 : 1;
    if (!r.integers(0, std::span(v.data(), lead + kRowValues))) return fall_back(Fallback::NotAnInteger);
    const std::int64_t bucket = buckets_.of(v[0], hourly);
    if (open_ && bucket != bucket_) {
      if (bucket < bucket_) return fall_back(Fallback::OutOfOrder);
      if (auto done = finish(); !done) return fall_back(done.error());
    }
    if (!open_) {
      open_ = true;
      bucket_ = bucket;
      rows_ = GroupAccumulator{};
    }
    const std::span<const std::int64_t, kRowValues> values(v.data() + lead, kRowValues);
    return rows_.add(values, hourly ? v[1] : 1, false) || fall_back(Fallback::ProductOverflow);
  }

  /// Finishes the open bucket, if any, or says why its figures cannot be matched.
  InProcess<void> finish() {
    if (!open_) return {};
    open_ = false;
    while (next_count_ < counts_.size() && counts_[next_count_].bucket < bucket_) ++next_count_;
    const bool counted = next_count_ < counts_.size() && counts_[next_count_].bucket == bucket_;
    const auto figures = rows_.finish(counted ? counts_[next_count_].instants : 1);
    if (!figures) return std::unexpected(figures.error());
    records.push_back(make_usage_record(bucket_, params_, figures->as_read()));
    records.back().to = bucket_end(bucket_, params_, range_);
    return {};
  }

 private:
  const QueryParams& params_;
  const std::optional<AggregatedRange>& range_;
  Bucketing buckets_;
  const std::vector<BucketCount>& counts_;
  std::size_t next_count_ = 0;
  bool open_ = false;
  std::int64_t bucket_ = 0;
  GroupAccumulator rows_;
};

}  // namespace

InProcess<std::vector<UsageRecord>> history_in_process(SqliteBackend& db, const QueryParams& params,
                                                       const std::optional<AggregatedRange>& range) {
  if (params.time_unit < 1) return std::unexpected(Fallback::BucketWidthBelowOne);

  const Bucketing buckets{params.time_unit, range.has_value() && keeps_hour_rows(params)};
  InstantRows instants(buckets);
  for (const RangeScan& scan : range_scans(params, range, ScanShape{"created", false, {}, " AND id = 0", true})) {
    if (auto ran = run_scan(db, scan, true, params.server_id, instants); !ran) return std::unexpected(ran.error());
  }

  const std::string columns = resource_columns();
  // As the statement, a history without an account reads the instant rows.
  const std::string account = fmt::format(" AND id = {}", params.id.value_or(0));
  BucketRows rows(params, range, buckets, instants.counts);
  // A busy account has a row in about as many buckets as there are instant buckets.
  rows.records.reserve(std::min(instants.counts.size(), static_cast<std::size_t>(kHistoryRowCap)));
  core::advise_huge_pages(rows.records.data(), rows.records.capacity() * sizeof(UsageRecord));
  for (const RangeScan& scan : range_scans(params, range, ScanShape{"created", true, columns, account, true})) {
    if (auto ran = run_scan(db, scan, true, params.server_id, rows); !ran) return std::unexpected(ran.error());
  }
  if (auto done = rows.finish(); !done) return std::unexpected(done.error());

  // The statement keeps the newest buckets up to its cap, oldest first.
  std::vector<UsageRecord>& records = rows.records;
  const std::size_t cap = params.limit > 0 ? params.limit : static_cast<std::size_t>(kHistoryRowCap);
  if (records.size() > cap) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(cap));
  return std::move(records);
}

}  // namespace tessaro::db
