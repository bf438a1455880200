// Brell samples from a typed SQLite scan. The generic path writes each value as text and parses
// it back leniently; here an INTEGER or a finite REAL is taken as it is (its text reads back as
// the same number) and every other value goes through those same text functions.
#include "db/queries/brell_scan.h"

#include <array>
#include <cmath>

#include "core/numbers.h"
#include "db/engine/value_text.h"

namespace tessaro::db {
namespace {

std::int64_t as_integer(const SqliteRow& r, int c) {
  switch (r.kind(c)) {
    case SqliteRow::Kind::Integer: return r.integer(c);
    case SqliteRow::Kind::Real: return core::parse_i64(float_text(r.real(c))).value_or(0);
    case SqliteRow::Kind::Text: return core::parse_i64(r.text(c)).value_or(0);
    default: return 0;  // NULL and BLOB come back as the text "NULL"
  }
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

class SampleRows final : public RowVisitor {
 public:
  std::vector<BrellSample> samples;
  bool too_large = false;

  bool row(const SqliteRow& r) override {
    for (int c = 0; c < 9; ++c) text_bytes_ += r.kind(c) == SqliteRow::Kind::Text ? r.text(c).size() : kMaxNumberText;
    if (text_bytes_ > ResultSet::kMaxTextBytes) {
      too_large = true;
      return false;
    }
    samples.push_back(BrellSample{as_integer(r, 0), as_integer(r, 1), as_float(r, 2), as_float(r, 3), as_float(r, 4),
                                  as_integer(r, 5), as_integer(r, 6), as_integer(r, 7), as_integer(r, 8)});
    return true;
  }

 private:
  std::size_t text_bytes_ = 0;
};

}  // namespace

std::optional<std::vector<BrellSample>> scan_brell_samples(SqliteBackend& db, const std::string& sql,
                                                           const std::string& server_id) {
  const std::array<SqlParam, 1> binds{SqlParam{server_id}};
  SampleRows rows;
  if (!db.scan(sql, binds, rows) || rows.too_large) return std::nullopt;
  return std::move(rows.samples);
}

}  // namespace tessaro::db
