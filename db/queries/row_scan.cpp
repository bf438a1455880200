// Range statements for the in-process reports: the report statements' data source cut into plain
// index range scans, and the thresholds read the way SQLite reads them.
#include "db/queries/row_scan.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/engine/value_text.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {
namespace {

RangeScan make_scan(bool hourly, const ScanShape& shape, TimeBound lower, TimeBound upper) {
  RangeScan scan;
  scan.hourly = hourly;
  scan.lower = lower;
  scan.upper = upper;
  scan.columns = fmt::format("{}{}{}{}", shape.lead, hourly && shape.weight ? ", time" : "",
                             shape.rest.empty() ? "" : ", ", shape.rest);
  scan.source = fmt::format("{} WHERE server_id = {} AND {}{}", hourly ? kHourlyTable : kRawTable, kServerIdMarker,
                            created_between(lower, upper), shape.filter);
  if (shape.ordered) scan.source += " ORDER BY created";
  return scan;
}

InProcess<void> scan_result(bool ran, const ScanVisitor& visitor) {
  if (visitor.fallback) return std::unexpected(*visitor.fallback);
  if (!ran) return std::unexpected(Fallback::FailedScan);
  return {};
}

// The first value of a scan, as its text reads back as an integer.
struct FirstInteger final : ScanVisitor {
  std::optional<std::int64_t> value;
  bool row(const SqliteRow& r) override {
    value = integer_as_text_reads(r, 0);
    return false;
  }
};

}  // namespace

std::string resource_columns() {
  std::string out;
  for (const auto& r : kResources) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}, {}, {}", r.usage_column, r.limit_column, r.fault_column);
  }
  return out;
}

RangeScan range_scan(bool hourly, const ScanShape& shape, TimeBound lower, TimeBound upper) {
  return make_scan(hourly, shape, lower, upper);
}

std::vector<RangeScan> range_scans(const QueryParams& p, const std::optional<AggregatedRange>& range,
                                   const ScanShape& shape) {
  std::vector<RangeScan> scans;
  if (!range) {
    scans.push_back(make_scan(false, shape, {p.from, true}, {p.to, false}));
    return scans;
  }
  // Raw rows in [from, to) but not in [start, end]: below the span and above it. For any value
  // SQLite orders (NULL matches neither), "c < to AND c < start" is "c < min(to, start)", and
  // "c >= from AND c > end" is "c > end" when end >= from.
  const std::int64_t below = std::min(p.to, range->start);
  if (p.from < below) scans.push_back(make_scan(false, shape, {p.from, true}, {below, false}));
  scans.push_back(make_scan(true, shape, {range->start, true}, {range->end, true}));
  scans.push_back(make_scan(false, shape, range->end >= p.from ? TimeBound{range->end, false} : TimeBound{p.from, true},
                            {p.to, false}));
  return scans;
}

std::vector<RangeScan> split_scan(const RangeScan& scan, const ScanShape& shape, std::size_t pieces,
                                  std::int64_t min_seconds) {
  // Cuts lie in (lower, upper]: then every piece's other bound is implied by the scan's.
  const std::uint64_t width = scan.upper.at > scan.lower.at ? static_cast<std::uint64_t>(scan.upper.at) -
                                                                  static_cast<std::uint64_t>(scan.lower.at)
                                                            : 0;
  const std::uint64_t most = width / static_cast<std::uint64_t>(std::max<std::int64_t>(min_seconds, 1));
  const std::uint64_t count = std::max<std::uint64_t>(1, std::min<std::uint64_t>(pieces, most));
  std::vector<std::int64_t> cuts;
  cuts.reserve(count - 1);
  for (std::uint64_t k = 1; k < count; ++k) {
    // lower + width * k / count, without the product passing 64 bits
    const std::uint64_t offset = width / count * k + width % count * k / count;
    cuts.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(scan.lower.at) + offset));
  }
  return cut_scan(scan, shape, cuts);
}

std::vector<RangeScan> cut_scan(const RangeScan& scan, const ScanShape& shape, std::span<const std::int64_t> cuts) {
  std::vector<RangeScan> out;
  out.reserve(cuts.size() + 1);
  TimeBound from = scan.lower;
  for (const std::int64_t cut : cuts) {
    out.push_back(make_scan(scan.hourly, shape, from, {cut, false}));
    from = {cut, true};
  }
  out.push_back(make_scan(scan.hourly, shape, from, scan.upper));
  return out;
}

InProcess<void> run_scan(SqliteBackend& db, std::string_view text, const std::string& server_id, ScanVisitor& visitor) {
  const SqlStatement st = finish_statement(DbType::Sqlite, text, server_id);
  const std::vector<SqlParam> binds = bound_params(st);
  return scan_result(db.scan(st.sql, binds, visitor).has_value(), visitor);
}

InProcess<void> run_scan(SqliteBackend& db, const RangeScan& scan, bool ordered, const std::string& server_id,
                         ScanVisitor& visitor) {
  visitor.hourly = scan.hourly;
  if (ordered) return run_scan(db, scan.sql(), server_id, visitor);
  const SqlStatement source = finish_statement(DbType::Sqlite, scan.source, server_id);
  const std::vector<SqlParam> binds = bound_params(source);
  return scan_result(db.scan_unordered(scan.columns, source.sql, binds, visitor).has_value(), visitor);
}

InProcess<std::uint64_t> estimate_rows(SqliteBackend& db, const RangeScan& scan, const std::string& server_id) {
  std::array<FirstInteger, 2> ends;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::string sql = fmt::format("SELECT rowid FROM {} WHERE server_id = {} AND {} ORDER BY created {} LIMIT 1",
                                        scan.hourly ? kHourlyTable : kRawTable, kServerIdMarker,
                                        created_between(scan.lower, scan.upper), i == 0 ? "ASC" : "DESC");
    if (auto ran = run_scan(db, sql, server_id, ends[i]); !ran) return std::unexpected(ran.error());
  }
  if (!ends[0].value || !ends[1].value || *ends[1].value < *ends[0].value) return 0;
  return static_cast<std::uint64_t>(*ends[1].value) - static_cast<std::uint64_t>(*ends[0].value) + 1;
}

InProcess<std::optional<AggregatedRange>> scan_aggregated_range(SqliteBackend& db, const QueryParams& p) {
  if (!reads_hourly_table(p.from, p.to)) return std::nullopt;
  // The first row of each order is the minimum or maximum that MIN and MAX would give; its value
  // is read as the aggregate's text would be (an integral REAL or an integer text counts too).
  std::array<FirstInteger, 2> ends;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::string sql = fmt::format("SELECT created FROM {} ORDER BY created {} LIMIT 1",
                                        span_lookup_rows(p.from, p.to, p.whole_hours), i == 0 ? "ASC" : "DESC");
    if (auto ran = run_scan(db, sql, p.server_id, ends[i]); !ran) return std::unexpected(ran.error());
  }
  if (!ends[0].value || !ends[1].value) return std::nullopt;
  return span_between(*ends[0].value, *ends[1].value);
}

InProcess<std::int64_t> scan_instant_count(SqliteBackend& db, const QueryParams& p) {
  struct Count final : ScanVisitor {
    std::optional<std::int64_t> value;
    bool row(const SqliteRow& r) override {
      if (r.kind(0) == SqliteRow::Kind::Integer) value = r.integer(0);
      return false;
    }
  } count;
  if (auto ran = run_scan(db, "SELECT COUNT(*) FROM " + instant_rows(p.from, p.to), p.server_id, count); !ran)
    return std::unexpected(ran.error());
  if (!count.value) return std::unexpected(Fallback::FailedScan);  // COUNT(*) always gives one INTEGER
  return std::max<std::int64_t>(*count.value, 1);
}

InProcess<std::vector<SqlNumber>> literal_values(SqliteBackend& db, const std::vector<double>& values) {
  if (values.empty()) return std::vector<SqlNumber>{};
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ", ";
    core::append_plain_double(sql, values[i]);  // the text the statements hold
  }
  struct Reader final : ScanVisitor {
    std::size_t count = 0;
    std::vector<SqlNumber> numbers;
    bool row(const SqliteRow& r) override {
      for (std::size_t i = 0; i < count; ++i) {
        const int column = static_cast<int>(i);
        const auto kind = r.kind(column);
        if (kind == SqliteRow::Kind::Integer) {
          numbers.push_back(SqlNumber{false, r.integer(column), 0});
        } else if (kind == SqliteRow::Kind::Real) {
          numbers.push_back(SqlNumber{true, 0, r.real(column)});
        } else {
          return fall_back(Fallback::UnreadableThreshold);
        }
      }
      return false;
    }
  } reader;
  reader.count = values.size();
  // A text the engine cannot read as a number ("NaN", "inf") fails the statement.
  if (!run_scan(db, sql, std::string(), reader) || reader.numbers.size() != values.size())
    return std::unexpected(Fallback::UnreadableThreshold);
  return std::move(reader.numbers);
}

}  // namespace tessaro::db
