// Range statements for the in-process reports: the report statements' data source cut into plain
// index range scans, and the thresholds read the way SQLite reads them.
#include "db/queries/row_scan.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/engine/value_text.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

constexpr std::string_view kRawTable = "qex_stats2_history";
constexpr std::string_view kHourlyTable = "qex_stats2_history_x60";

void append_scan(std::vector<RangeScan>& out, bool hourly, const ScanShape& shape, std::string_view bounds) {
  RangeScan scan;
  scan.hourly = hourly;
  scan.columns = fmt::format("{}{}{}{}", shape.lead, hourly && shape.weight ? ", time" : "",
                             shape.rest.empty() ? "" : ", ", shape.rest);
  scan.source = fmt::format("{} WHERE server_id = {} AND {}{}", hourly ? kHourlyTable : kRawTable, kServerIdMarker,
                            bounds, shape.filter);
  if (shape.ordered) scan.source += " ORDER BY created";
  out.push_back(std::move(scan));
}

// The statement's binds as parameters.
std::vector<SqlParam> params_of(const SqlStatement& st) {
  std::vector<SqlParam> params;
  params.reserve(st.binds.size());
  for (const auto& b : st.binds) params.emplace_back(b);
  return params;
}

}  // namespace

std::string resource_columns() {
  std::string out;
  for (const auto& r : kResources) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}, {}, {}", r.usage_column, r.limit_column, r.fault_column);
  }
  return out;
}

std::vector<RangeScan> range_scans(const QueryParams& p, const std::optional<AggregatedRange>& range,
                                   const ScanShape& shape) {
  std::vector<RangeScan> scans;
  if (!range) {
    append_scan(scans, false, shape, fmt::format("created >= {} AND created < {}", p.from, p.to));
    return scans;
  }
  // Raw rows in [from, to) but not in [start, end]: below the span and above it. For any value
  // SQLite orders (NULL matches neither), "c < to AND c < start" is "c < min(to, start)", and
  // "c >= from AND c > end" is "c > end" when end >= from.
  const std::int64_t below = std::min(p.to, range->start);
  if (p.from < below) append_scan(scans, false, shape, fmt::format("created >= {} AND created < {}", p.from, below));
  append_scan(scans, true, shape, fmt::format("created >= {} AND created <= {}", range->start, range->end));
  append_scan(scans, false, shape,
              range->end >= p.from ? fmt::format("created > {} AND created < {}", range->end, p.to)
                                   : fmt::format("created >= {} AND created < {}", p.from, p.to));
  return scans;
}

bool run_scan(SqliteBackend& db, std::string_view text, const std::string& server_id, RowVisitor& visitor) {
  const SqlStatement st = finish_statement(DbType::Sqlite, text, server_id);
  return db.scan(st.sql, params_of(st), visitor).has_value();
}

bool run_scan(SqliteBackend& db, const RangeScan& scan, bool ordered, const std::string& server_id,
              RowVisitor& visitor) {
  if (ordered) return run_scan(db, scan.sql(), server_id, visitor);
  const SqlStatement source = finish_statement(DbType::Sqlite, scan.source, server_id);
  return db.scan_unordered(scan.columns, source.sql, params_of(source), visitor).has_value();
}

std::optional<std::optional<AggregatedRange>> scan_aggregated_range(SqliteBackend& db, const QueryParams& p) {
  if (!reads_hourly_table(p)) return std::optional<AggregatedRange>{};
  // The first row of each order is the minimum or maximum that MIN and MAX would give; its value
  // is read as the aggregate's text would be (an integral REAL or an integer text counts too).
  struct End final : RowVisitor {
    std::optional<std::int64_t> value;
    bool row(const SqliteRow& r) override {
      switch (r.kind(0)) {
        case SqliteRow::Kind::Integer: value = r.integer(0); break;
        case SqliteRow::Kind::Real: value = core::parse_i64(float_text(r.real(0))); break;
        case SqliteRow::Kind::Text: value = core::parse_i64(r.text(0)); break;
        default: break;
      }
      return false;
    }
  };
  std::array<End, 2> ends;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::string sql = fmt::format(
        "SELECT created FROM {} WHERE server_id = {} AND created >= {} AND created <= {} "
        "ORDER BY created {} LIMIT 1",
        kHourlyTable, kServerIdMarker, p.from + 3600, p.to, i == 0 ? "ASC" : "DESC");
    if (!run_scan(db, sql, p.server_id, ends[i])) return std::nullopt;
  }
  if (!ends[0].value || !ends[1].value) return std::optional<AggregatedRange>{};
  return std::optional<AggregatedRange>{span_between(*ends[0].value, *ends[1].value)};
}

std::optional<std::vector<SqlNumber>> literal_values(SqliteBackend& db, const std::vector<double>& values) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ", ";
    core::append_plain_double(sql, values[i]);  // the text the statements hold
  }
  struct Reader final : RowVisitor {
    std::size_t count = 0;
    std::optional<std::vector<SqlNumber>> numbers;
    bool row(const SqliteRow& r) override {
      std::vector<SqlNumber> out(count);
      for (std::size_t i = 0; i < count; ++i) {
        const int column = static_cast<int>(i);
        const auto kind = r.kind(column);
        if (kind == SqliteRow::Kind::Integer) {
          out[i] = SqlNumber{false, r.integer(column), 0};
        } else if (kind == SqliteRow::Kind::Real) {
          out[i] = SqlNumber{true, 0, r.real(column)};
        } else {
          return false;  // NaN and infinities are not numbers the statements could hold
        }
      }
      numbers = std::move(out);
      return false;
    }
  } reader;
  reader.count = values.size();
  if (values.empty()) return std::vector<SqlNumber>{};
  if (!db.scan(sql, std::span<const SqlParam>{}, reader)) return std::nullopt;
  return reader.numbers;
}

}  // namespace tessaro::db
