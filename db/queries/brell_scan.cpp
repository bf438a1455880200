// Brell samples from a typed SQLite scan. The generic path writes each value as text and parses
// it back leniently; here an INTEGER or a finite REAL is taken as it is (its text reads back as
// the same number) and every other value goes through those same text functions.
#include "db/queries/brell_scan.h"

#include <cmath>

#include "core/numbers.h"
#include "db/engine/value_text.h"
#include "db/queries/row_scan.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {
namespace {

std::int64_t as_integer(const SqliteRow& r, BrellColumn c) {
  return integer_as_text_reads(r, static_cast<int>(c)).value_or(0);  // NULL and BLOB read as "NULL"
}

double as_float(const SqliteRow& r, BrellColumn column) {
  const int c = static_cast<int>(column);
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

}  // namespace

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
