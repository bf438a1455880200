// In-process streaks: the raw instant rows counted per bucket (when a usage filter needs the
// averages), then the window's rows, in which each account's rows of a bucket arrive together and
// in ascending time (as each range scan reads its index); an account's bucket is finished and held
// to the filter when its first row of another bucket arrives. Shared by threads, the scans are cut
// at bucket boundaries, so that a bucket's rows are read by one thread, except the buckets at the
// hourly span's ends, whose rows come from two scans: those are gathered from every thread and
// held to the filter at the end. A bucket is CAST(at / width AS INTEGER) * width, `at` an hourly
// row's stamp less kHourTail: integer division truncates toward zero, as C++'s does.
#include "db/queries/inprocess_streak.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/numbers.h"
#include "db/queries/group_figures.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/row_scan.h"
#include "db/queries/stats_schema.h"
#include "db/queries/summary_selection.h"

namespace tessaro::db {
namespace {

std::int64_t bucket_of(std::int64_t at, std::int64_t width) { return at / width * width; }

// The first time of a bucket: truncation toward zero gives a bucket B > 0 the times B .. B + w - 1,
// one below zero B - w + 1 .. B, and 0 the times -w + 1 .. w - 1.
std::int64_t bucket_start(std::int64_t bucket, std::int64_t width) {
  return bucket > 0 ? bucket : core::wrapping_add(bucket, 1 - width);
}

// Buckets a thread may check for having been finished once only: a bit each per account.
constexpr std::size_t kMostCheckedBuckets = 4096;

// The streak's buckets: where the first begins, how many there are, and those whose rows two
// scans share (the hourly span's ends).
struct Buckets {
  std::int64_t width = 1;
  std::int64_t first = 0;
  std::size_t count = 0;
  std::array<std::optional<std::int64_t>, 3> shared;

  Buckets(const QueryParams& p, std::int64_t w, const std::optional<AggregatedRange>& range)
      : width(w), first(bucket_of(p.from, w)) {
    // Unsigned: the span of an extreme window may pass 64 signed bits.
    count = static_cast<std::size_t>(
                (static_cast<std::uint64_t>(bucket_of(p.to - 1, w)) - static_cast<std::uint64_t>(first)) /
                static_cast<std::uint64_t>(w)) +
            1;
    if (range)
      shared = {bucket_of(range->start, w), bucket_of(core::wrapping_add(range->end, -kHourTail), w),
                bucket_of(core::wrapping_add(range->end, 1), w)};
  }
  std::optional<std::size_t> shared_index(std::int64_t bucket) const {
    for (std::size_t i = 0; i < shared.size(); ++i)
      if (shared[i] == bucket) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> index(std::int64_t bucket) const {
    if (bucket < first) return std::nullopt;
    const auto i = static_cast<std::size_t>((bucket - first) / width);
    return i < count ? std::optional(i) : std::nullopt;
  }
};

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
  std::int64_t of(std::int64_t bucket) const {
    const auto it = counts.find(bucket);
    return it == counts.end() ? 1 : std::max<std::int64_t>(it->second, 1);
  }

 private:
  std::int64_t width_;
};

// What a bucket is held to: the filter, over averages divided by the bucket's instants.
struct Test {
  const Having& having;
  const InstantBuckets* instants;
  InProcess<bool> keeps(const GroupAccumulator& rows, std::int64_t bucket) const {
    const auto figures = rows.finish(instants ? instants->of(bucket) : 1);
    if (!figures) return std::unexpected(figures.error());
    return having.empty() || having.keeps(*figures);
  }
};

void count(StreakRow& s, std::int64_t bucket) {
  if (s.buckets++ == 0 || bucket < s.first) s.first = bucket;
  if (s.buckets == 1 || bucket > s.last) s.last = bucket;
}

// One account in one thread: its open bucket's rows, the buckets kept so far, and (when several
// threads share the scans) which buckets it finished here.
struct Account {
  bool open = false;
  std::int64_t bucket = 0;
  GroupAccumulator rows;
  StreakRow streak;
  std::vector<std::uint64_t> finished;
};

// One thread's rows.
class BucketRows final : public ScanVisitor {
 public:
  BucketRows(const Buckets& buckets, const Test& test, bool checked)
      : buckets_(buckets), test_(test), checked_(checked) {}
  std::vector<Account> accounts;
  std::unordered_map<std::int64_t, std::size_t> slots;
  // The rows of the shared buckets, by slot and shared bucket, for the end.
  std::unordered_map<std::size_t, GroupAccumulator> shared;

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
    const std::int64_t bucket = bucket_of(hourly ? hour_start(created) : created, buckets_.width);
    auto [at, added] = slots.try_emplace(v[0], accounts.size());
    if (added) {
      accounts.emplace_back();
      accounts.back().streak.id = v[0];
    }
    Account& a = accounts[at->second];
    if (a.open && bucket != a.bucket) {
      // On one thread every scan reads ascending times; shared, a bucket is finished only once.
      if (!checked_ && bucket < a.bucket) return fall_back(Fallback::OutOfOrder);
      if (auto done = close(at->second); !done) return fall_back(done.error());
    }
    if (!a.open) {
      a.open = true;
      a.bucket = bucket;
      a.rows = GroupAccumulator{};
    }
    const std::span<const std::int64_t, kRowValues> values(v.data() + lead, kRowValues);
    return a.rows.add(values, hourly ? v[1] : 1, true) || fall_back(Fallback::ProductOverflow);
  }

  /// Finishes the account's open bucket: held to the filter, or kept for the end when shared.
  InProcess<void> close(std::size_t slot) {
    Account& a = accounts[slot];
    if (!a.open) return {};
    a.open = false;
    if (const auto k = buckets_.shared_index(a.bucket)) {
      shared[slot * buckets_.shared.size() + *k].merge(a.rows);
      return {};
    }
    if (checked_) {
      const auto i = buckets_.index(a.bucket);
      if (!i) return std::unexpected(Fallback::OutOfOrder);
      a.finished.resize(buckets_.count / 64 + 1);
      std::uint64_t& word = a.finished[*i / 64];
      const std::uint64_t bit = std::uint64_t{1} << (*i % 64);
      if (word & bit) return std::unexpected(Fallback::OutOfOrder);  // its rows were not together
      word |= bit;
    }
    const auto kept = test_.keeps(a.rows, a.bucket);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) count(a.streak, a.bucket);
    return {};
  }

 private:
  const Buckets& buckets_;
  const Test& test_;
  bool checked_;
};

// The scans cut at bucket boundaries into about `pieces` pieces each (an hourly row stands in the
// bucket of its stamp less kHourTail).
std::vector<RangeScan> bucket_pieces(const std::vector<RangeScan>& scans, const ScanShape& shape,
                                     const Buckets& buckets, std::size_t pieces) {
  std::vector<RangeScan> out;
  for (const RangeScan& scan : scans) {
    const std::int64_t shift = scan.hourly ? kHourTail : 0;
    std::vector<std::int64_t> bounds;  // the bucket starts inside the scan, as times of `created`
    for (std::size_t i = 1; i < buckets.count; ++i) {
      const std::int64_t bucket = buckets.first + static_cast<std::int64_t>(i) * buckets.width;
      const std::int64_t cut = core::wrapping_add(bucket_start(bucket, buckets.width), shift);
      if (cut > scan.lower.at && cut < scan.upper.at) bounds.push_back(cut);
    }
    std::vector<std::int64_t> cuts;
    const std::size_t step = bounds.size() / std::max<std::size_t>(pieces, 1) + 1;
    for (std::size_t i = step - 1; i < bounds.size(); i += step) cuts.push_back(bounds[i]);
    const auto cut = cut_scan(scan, shape, cuts);
    out.insert(out.end(), cut.begin(), cut.end());
  }
  return out;
}

// The threads' accounts into one list: counts added, the shared buckets gathered and held to the
// filter, the accounts with at least `at_least` buckets by ascending id.
InProcess<std::vector<StreakRow>> gather(std::vector<BucketRows>& threads, const Buckets& buckets, const Test& test,
                                         std::int64_t at_least) {
  std::unordered_map<std::int64_t, StreakRow> rows;
  std::unordered_map<std::int64_t, std::array<std::optional<GroupAccumulator>, 3>> shared;
  for (BucketRows& t : threads) {
    for (std::size_t slot = 0; slot < t.accounts.size(); ++slot) {
      if (auto done = t.close(slot); !done) return std::unexpected(done.error());
      const StreakRow& s = t.accounts[slot].streak;
      StreakRow& all = rows.try_emplace(s.id, StreakRow{s.id, 0, 0, 0}).first->second;
      if (s.buckets > 0) {
        all.first = all.buckets == 0 ? s.first : std::min(all.first, s.first);
        all.last = all.buckets == 0 ? s.last : std::max(all.last, s.last);
        all.buckets += s.buckets;
      }
    }
    for (const auto& [key, part] : t.shared) {
      auto& gathered = shared[t.accounts[key / buckets.shared.size()].streak.id][key % buckets.shared.size()];
      if (!gathered) gathered.emplace();
      gathered->merge(part);
    }
  }
  for (auto& [id, parts] : shared) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!parts[k]) continue;
      const auto kept = test.keeps(*parts[k], *buckets.shared[k]);
      if (!kept) return std::unexpected(kept.error());
      if (*kept) count(rows[id], *buckets.shared[k]);
    }
  }
  std::vector<StreakRow> out;
  for (const auto& [id, s] : rows)
    if (s.buckets >= at_least) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const StreakRow& a, const StreakRow& b) { return a.id < b.id; });
  return out;
}

// The window's rows into one visitor per thread: on one thread scan by scan, else in pieces.
InProcess<void> read_rows(SqliteBackend& db, const QueryParams& p, const std::vector<RangeScan>& scans,
                          const ScanShape& shape, const Buckets& buckets, std::vector<BucketRows>& threads) {
  if (threads.size() == 1) {
    for (const RangeScan& scan : scans)
      if (auto ran = run_scan(db, scan, false, p.server_id, threads[0]); !ran) return ran;
    return {};
  }
  const auto pieces = bucket_pieces(scans, shape, buckets, kPiecesPerThread * threads.size());
  std::vector<ScanVisitor*> visitors;
  for (BucketRows& t : threads) visitors.push_back(&t);
  const std::size_t helpers = threads.size() - 1;
  const auto ran = scan_pieces(db, pieces, p.server_id, visitors, [helpers] { return std::optional(helpers); });
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// The threads the window's rows are worth.
InProcess<unsigned> threads_for(SqliteBackend& db, const QueryParams& p, const std::vector<RangeScan>& scans,
                                const Buckets& buckets, const ScanPlan& plan) {
  if (plan.threads <= 1 || buckets.count > kMostCheckedBuckets) return 1U;
  std::uint64_t rows = 0;
  for (const RangeScan& scan : scans) {
    const auto estimate = estimate_rows(db, scan, p.server_id);
    if (!estimate) return std::unexpected(estimate.error());
    rows += *estimate;
  }
  return threads_for_rows(rows, plan);
}

}  // namespace

InProcess<std::vector<StreakRow>> streaks_in_process(SqliteBackend& db, const StreakParams& params,
                                                     const std::optional<AggregatedRange>& range,
                                                     const ScanPlan& plan) {
  const QueryParams& p = params.report;
  if (params.width < 1) return std::unexpected(Fallback::BucketWidthBelowOne);
  if (p.to <= p.from) return std::vector<StreakRow>{};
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
  const Test test{*having, instants ? &*instants : nullptr};

  const std::string rest = "created, " + resource_columns();
  std::string filter;
  append_id_filter(filter, "id", p.ids);
  const ScanShape shape{"id", true, rest, filter, false};
  const auto scans = range_scans(p, range, shape);
  const Buckets buckets(p, params.width, range);
  const auto count = threads_for(db, p, scans, buckets, plan);
  if (!count) return std::unexpected(count.error());
  std::vector<BucketRows> visitors;
  visitors.reserve(*count);
  for (unsigned k = 0; k < *count; ++k) visitors.emplace_back(buckets, test, *count > 1);
  if (auto read = read_rows(db, p, scans, shape, buckets, visitors); !read) return std::unexpected(read.error());
  return gather(visitors, buckets, test, params.at_least);
}

}  // namespace tessaro::db
