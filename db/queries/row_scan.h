// Plain range statements over the statistics tables (no grouping, no aggregates) that read
// exactly the rows the report statements aggregate, and running them on an SQLite connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/numbers.h"
#include "db/engine/sqlite_backend.h"
#include "db/engine/value_text.h"
#include "db/queries/evaluation.h"
#include "db/queries/group_figures.h"
#include "db/queries/statement.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {

/// One range statement, "SELECT <columns> FROM <source>"; the source holds the server-id marker
/// once.
struct RangeScan {
  std::string columns;
  std::string source;
  bool hourly = false;  // rows of the hourly table
  TimeBound lower;      // the range of `created` it reads
  TimeBound upper;
  std::string sql() const { return "SELECT " + columns + " FROM " + source; }
};

/// The usage, limit and fault columns of every resource, in kResources order.
std::string resource_columns();

/// What the statements of range_scans select and how they filter and order.
struct ScanShape {
  std::string_view lead;    // the first column
  bool weight = false;      // hourly rows also select their weight, right after `lead`
  std::string_view rest;    // further columns, may be empty
  std::string_view filter;  // appended to the conditions
  bool ordered = false;     // each sorted by created: the statements in list order give ascending times
};

/// One range statement over the raw (or hourly) table: the rows of `shape` between the bounds.
RangeScan range_scan(bool hourly, const ScanShape& shape, TimeBound lower, TimeBound upper);

/// The statements that read what the reports' data source reads: raw rows of the window outside
/// the hourly span (two ranges around it) and hourly rows of the span, in ascending time.
std::vector<RangeScan> range_scans(const QueryParams& params, const std::optional<AggregatedRange>& range,
                                   const ScanShape& shape);

/// The scan cut into at most `pieces` scans of consecutive time ranges of equal length, none
/// shorter than min_seconds, that together read exactly its rows, whatever the stored values:
/// the first keeps the scan's lower bound, the last its upper bound, and each cut between them
/// is "created < t" on one side and "created >= t" on the other.
std::vector<RangeScan> split_scan(const RangeScan& scan, const ScanShape& shape, std::size_t pieces,
                                  std::int64_t min_seconds);

/// The scan cut at `cuts` (ascending, each inside its range): consecutive scans that together
/// read exactly its rows, each cut "created < t" on one side and "created >= t" on the other.
std::vector<RangeScan> cut_scan(const RangeScan& scan, const ScanShape& shape, std::span<const std::int64_t> cuts);

/// A row visitor that can end its scan with the reason the report must be left to the
/// statements (a visitor may also end a scan early without one: it has read what it needs).
class ScanVisitor : public RowVisitor {
 public:
  std::optional<Fallback> fallback;
  bool hourly = false;  // the rows of the running scan are hourly rows (run_scan sets it)

 protected:
  ~ScanVisitor() = default;
  /// Ends the scan with a reason.
  bool fall_back(Fallback why) {
    fallback = why;
    return false;
  }
};

/// Runs one statement text (with its server-id markers) with the server id bound. The error is
/// the visitor's reason, or FailedScan when the statement failed (the report statements then
/// report the failure themselves).
InProcess<void> run_scan(SqliteBackend& db, std::string_view text, const std::string& server_id, ScanVisitor& visitor);
/// The same for a range statement, rows in the statement's order when it is `ordered`, else in
/// the order the engine reads them (the cheaper way).
InProcess<void> run_scan(SqliteBackend& db, const RangeScan& scan, bool ordered, const std::string& server_id,
                         ScanVisitor& visitor);

/// The rows the scan reads, estimated without reading them: the row ids of its earliest and its
/// latest row, two index lookups, span about its rows, since a collector appends rows in time
/// order. 0 when it has none (or the ids run the other way). Its filter is left out: the scan
/// walks the rows it rejects too. Only how many threads share the scan depends on it.
InProcess<std::uint64_t> estimate_rows(SqliteBackend& db, const RangeScan& scan, const std::string& server_id);

/// find_aggregated_range's answer from two index lookups (the earliest and the latest hourly
/// row of the lookup) instead of one aggregate over all of them, which reads every hourly row of
/// the window.
InProcess<std::optional<AggregatedRange>> scan_aggregated_range(SqliteBackend& db, const QueryParams& params);

/// The number of sampling instants of the window (its raw id 0 rows), never fewer than 1: what
/// every average divides by.
InProcess<std::int64_t> scan_instant_count(SqliteBackend& db, const QueryParams& params);

/// The value SQLite gives the decimal literals of the filters' thresholds, as written into the
/// statements: an INTEGER when the text is integral and fits, else a REAL of SQLite's own
/// reading.
InProcess<std::vector<SqlNumber>> literal_values(SqliteBackend& db, const std::vector<double>& values);

/// What an account row of a scan holds: nothing for an instant row (id 0, which no report
/// aggregates, whatever its other values), else its integers in `out` (the id first); NotAnInteger
/// when a value is NULL, REAL, TEXT or a BLOB.
enum class AccountRow { Instant, Read, NotAnInteger };
inline AccountRow read_account_row(const SqliteRow& row, std::span<std::int64_t> out) {
  if (!row.integers(0, out.first(1))) return AccountRow::NotAnInteger;
  if (out[0] == 0) return AccountRow::Instant;
  return row.integers(1, out.subspan(1)) ? AccountRow::Read : AccountRow::NotAnInteger;
}

/// A value as its generic text would read back as an integer: an INTEGER as it is, a REAL or a
/// TEXT through its text; nothing for NULL and BLOB (whose text is "NULL").
inline std::optional<std::int64_t> integer_as_text_reads(const SqliteRow& row, int column) {
  switch (row.kind(column)) {
    case SqliteRow::Kind::Integer: return row.integer(column);
    case SqliteRow::Kind::Real: return core::parse_i64(float_text(row.real(column)));
    case SqliteRow::Kind::Text: return core::parse_i64(row.text(column));
    default: return std::nullopt;
  }
}

}  // namespace tessaro::db
