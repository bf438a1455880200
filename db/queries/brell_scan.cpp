// Brell samples from a typed SQLite scan. The generic path writes each value as text and parses
// it back leniently; here an INTEGER or a finite REAL is taken as it is (its text reads back as
// the same number) and every other value goes through those same text functions.
#include "db/queries/brell_scan.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/engine/value_text.h"
#include "db/queries/row_scan.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {
namespace {

std::int64_t as_integer(const SqliteRow& r, int c) {
  return integer_as_text_reads(r, c).value_or(0);  // NULL and BLOB read as "NULL"
}

double as_float(const SqliteRow& r, int c) {
  switch (r.kind(c)) {
    case SqliteRow::Kind::Integer: return static_cast<double>(r.integer(c));  // the digits read back correctly rounded
    case SqliteRow::Kind::Real: {
      const double v = r.real(c);
      return std::isfinite(v) ? v : core::parse_f64(float_text(v)).value_or(0.0);
    }
    case SqliteRow::Kind::Text: return core::parse_f64(r.text(c)).value_or(0.0);
    default: return 0;
  }
}

// The generic result fails past ResultSet::kMaxTextBytes; no value other than a TEXT writes more
// than this many bytes (the longest positional double has about 330).
constexpr std::size_t kMaxNumberText = 400;

BrellSample sample_of(const SqliteRow& r) {
  return BrellSample{as_integer(r, kBrellTs),        as_integer(r, kBrellUid),        as_float(r, kBrellSumCpu),
                     as_float(r, kBrellSumWrite),    as_float(r, kBrellSumRead),      as_integer(r, kBrellLimitCpu),
                     as_integer(r, kBrellLimitRead), as_integer(r, kBrellLimitWrite), as_integer(r, kBrellCause)};
}

class SampleRows final : public ScanVisitor {
 public:
  std::vector<BrellSample> samples;

  bool row(const SqliteRow& r) override {
    for (int c = 0; c < static_cast<int>(kBrellColumnCount); ++c)
      text_bytes_ += r.kind(c) == SqliteRow::Kind::Text ? r.text(c).size() : kMaxNumberText;
    if (text_bytes_ > ResultSet::kMaxTextBytes) return fall_back(Fallback::TextTooLarge);
    samples.push_back(sample_of(r));
    return true;
  }

 private:
  std::size_t text_bytes_ = 0;
};

class EachSample final : public ScanVisitor {
 public:
  explicit EachSample(const std::function<void(const BrellSample&)>& each) : each_(each) {}
  bool row(const SqliteRow& r) override {
    each_(sample_of(r));
    return true;
  }

 private:
  const std::function<void(const BrellSample&)>& each_;
};

// The first scan of the window fold: the sums, counts and the latest time per account.
class WindowSums final : public ScanVisitor {
 public:
  std::unordered_map<std::int64_t, BrellFigures> by_uid;
  bool row(const SqliteRow& r) override {
    const std::int64_t ts = as_integer(r, 0);
    const std::int64_t uid = as_integer(r, 1);
    BrellFigures& f = by_uid.try_emplace(uid, BrellFigures{.key = uid, .latest = ts}).first->second;
    ++f.samples;
    f.sum_cpu += as_float(r, 2);
    f.sum_io += as_float(r, 3) + as_float(r, 4);
    if (as_integer(r, 5) != 0) ++f.restricted;
    f.latest = std::max(f.latest, ts);
    return true;
  }
};

// The second: the limits of each account's samples at its latest time (of several, the greatest).
class LatestLimits final : public ScanVisitor {
 public:
  explicit LatestLimits(std::unordered_map<std::int64_t, BrellFigures>& by_uid) : by_uid_(by_uid) {}
  bool row(const SqliteRow& r) override {
    const auto it = by_uid_.find(as_integer(r, 1));
    if (it == by_uid_.end() || it->second.latest != as_integer(r, 0)) return true;
    BrellFigures& f = it->second;
    const bool first = !seen_.contains(f.key);
    seen_.insert(f.key);
    const std::int64_t limits[] = {as_integer(r, 2), as_integer(r, 3), as_integer(r, 4)};
    f.limit_cpu = first ? limits[0] : std::max(f.limit_cpu, limits[0]);
    f.limit_read = first ? limits[1] : std::max(f.limit_read, limits[1]);
    f.limit_write = first ? limits[2] : std::max(f.limit_write, limits[2]);
    return true;
  }

 private:
  std::unordered_map<std::int64_t, BrellFigures>& by_uid_;
  std::unordered_set<std::int64_t> seen_;
};

}  // namespace

InProcess<std::vector<BrellFigures>> scan_brell_windows(SqliteBackend& db, std::string_view sums_text,
                                                        std::string_view limits_text, const std::string& server_id) {
  WindowSums sums;
  if (auto ran = run_scan(db, sums_text, server_id, sums); !ran) return std::unexpected(ran.error());
  std::vector<BrellFigures> out;
  out.reserve(sums.by_uid.size());
  if (!sums.by_uid.empty()) {
    std::set<std::int64_t> times;
    for (const auto& [uid, f] : sums.by_uid) times.insert(f.latest);
    const std::string list = fmt::format("{}", fmt::join(times, ","));
    std::string text(limits_text);
    const std::size_t at = text.find(kLatestTimesMarker);
    if (at != std::string::npos) text.replace(at, kLatestTimesMarker.size(), list);
    LatestLimits limits(sums.by_uid);
    if (auto ran = run_scan(db, text, server_id, limits); !ran) return std::unexpected(ran.error());
  }
  for (auto& [uid, f] : sums.by_uid) out.push_back(f);
  std::sort(out.begin(), out.end(), [](const BrellFigures& a, const BrellFigures& b) { return a.key < b.key; });
  return out;
}

InProcess<std::vector<BrellSample>> scan_brell_samples(SqliteBackend& db, std::string_view text,
                                                       const std::string& server_id) {
  SampleRows rows;
  if (auto ran = run_scan(db, text, server_id, rows); !ran) return std::unexpected(ran.error());
  return std::move(rows.samples);
}

InProcess<void> scan_each_brell_sample(SqliteBackend& db, std::string_view text, const std::string& server_id,
                                       const std::function<void(const BrellSample&)>& each) {
  EachSample rows(each);
  return run_scan(db, text, server_id, rows);
}

}  // namespace tessaro::db
