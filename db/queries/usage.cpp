// history_show and the two reports it reads: each computed in-process on SQLite when it can be,
// else by finding the hourly span, running the report statement and converting its rows.
#include "db/queries/usage.h"

#include <array>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/numbers.h"
#include "core/text.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/inprocess_history.h"
#include "db/queries/inprocess_summary.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/resources.h"
#include "db/queries/row_scan.h"

namespace tessaro::db {
namespace {

using Field = double UsageRecord::*;
// Record fields in the order of kAggregateAliases: four per resource, then all faults.
constexpr std::array<Field, kAggregateCount> kFields = [] {
  std::array<Field, kAggregateCount> fields{};
  std::size_t i = 0;
  for (const auto& r : kResources)
    for (const Field f : {r.average, r.maximum, r.limit, r.faults}) fields[i++] = f;
  fields[i] = &UsageRecord::anyF;
  return fields;
}();
// aCPU, mCPU and lCPU are stored in hundredths of a percent point of a core.
constexpr std::size_t kScaledCpuFields = 3;

constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

// Column positions of one result, resolved once so each row costs no name lookups.
struct ColumnIndex {
  std::size_t key = kMissing;  // id (summary) or time_bucket (history)
  std::array<std::size_t, kAggregateCount> values{};
};

std::size_t find_column(const ResultSet& rows, std::string_view name) {
  std::size_t found = kMissing;
  const auto& cols = rows.columns();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (core::iequals_ascii(cols[i], name)) found = i;  // a later duplicate wins, as in a map
  return found;
}

ColumnIndex index_columns(const ResultSet& rows, const QueryParams& params) {
  ColumnIndex ix;
  ix.key = find_column(rows, params.id ? "time_bucket" : "id");
  for (std::size_t i = 0; i < kAggregateAliases.size(); ++i) ix.values[i] = find_column(rows, kAggregateAliases[i]);
  return ix;
}

std::int64_t read_int(const ResultSet& rows, std::size_t row, std::size_t col) {
  if (col == kMissing) return 0;
  return core::parse_i64(rows.value(row, col)).value_or(0);
}

double read_float(const ResultSet& rows, std::size_t row, std::size_t col) {
  if (col == kMissing) return 0;
  return core::parse_f64(rows.value(row, col)).value_or(0.0);
}

UsageRecord convert_row(const ResultSet& rows, std::size_t row, const QueryParams& params, const ColumnIndex& ix) {
  std::array<double, kAggregateCount> figures{};
  for (std::size_t i = 0; i < kFields.size(); ++i) figures[i] = read_float(rows, row, ix.values[i]);
  return make_usage_record(read_int(rows, row, ix.key), params, figures);
}

using ReportStatement = SqlStatement (*)(DbType, const QueryParams&, const std::optional<AggregatedRange>&);

// The report computed in-process by `report`, or why the statements must compute it.
template <class Report>
InProcess<std::vector<UsageRecord>> in_process(StatsDb& db, const QueryParams& params, const Evaluation& how,
                                               Report report) {
  const auto sqlite = in_process_connection(db, how);
  if (!sqlite) return std::unexpected(sqlite.error());
  const auto range = scan_aggregated_range(**sqlite, params);
  if (!range) return std::unexpected(range.error());
  auto records = report(**sqlite, params, *range);
  if (records) (*sqlite)->release_cache();
  return records;
}

// The report computed by its statement, made by `build`.
core::Result<std::vector<UsageRecord>> by_statement(StatsDb& db, const QueryParams& params, ReportStatement build) {
  auto range = find_aggregated_range(db, params);
  if (!range) return std::unexpected(std::move(range.error()));

  auto rows = run_statement(db, build(db.type(), params, *range));
  if (!rows) return std::unexpected(std::move(rows.error()));

  if (params.id) warn_if_history_capped(params, rows->row_count());

  const ColumnIndex ix = index_columns(*rows, params);
  std::vector<UsageRecord> records;
  records.reserve(rows->row_count());
  for (std::size_t r = 0; r < rows->row_count(); ++r) records.push_back(convert_row(*rows, r, params, ix));
  return records;
}

}  // namespace

double round3(double value) { return std::round(value * 1000) / 1000; }

UsageRecord make_usage_record(std::int64_t key, const QueryParams& params,
                              const std::array<double, kAggregateCount>& figures) {
  UsageRecord rec;
  if (params.id) {
    rec.id = *params.id;
    rec.from = key;
    rec.to = core::wrapping_add(key, params.time_unit);
  } else {
    rec.id = key;
    rec.from = params.from;
    rec.to = params.to;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    double v = figures[i];
    if (i < kScaledCpuFields) v /= 100;
    rec.*kFields[i] = round3(v);
  }
  return rec;
}

bool warn_if_history_capped(const QueryParams& params, std::size_t row_count) {
  if (params.limit != 0 || row_count < static_cast<std::size_t>(kHistoryRowCap)) return false;
  core::diag(core::DiagLevel::Warn,
             fmt::format("history_show: single-user result reached the safety cap of {} rows; oldest buckets dropped "
                         "\u2014 narrow the time range or lower keep_history_days",
                         kHistoryRowCap));
  return true;
}

UsageRecord to_usage_record(const ResultSet& rows, std::size_t row, const QueryParams& params) {
  return convert_row(rows, row, params, index_columns(rows, params));
}

core::Result<std::optional<AggregatedRange>> find_aggregated_range(StatsDb& db, const QueryParams& params) {
  if (!reads_hourly_table(params.from, params.to)) return std::nullopt;

  auto rows = run_statement(db, build_aggregated_range_query(db.type(), params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->row_count() == 0 || rows->column_count() < 2) return std::nullopt;
  const auto min = core::parse_i64(rows->value(0, 0));
  const auto max = core::parse_i64(rows->value(0, 1));
  if (!min || !max) return std::nullopt;
  return span_between(*min, *max);
}

// history_show is the system's name for reading either report; the names below say which.
core::Result<std::vector<UsageRecord>> history_show(StatsDb& db, const QueryParams& params, const Evaluation& how) {
  return params.id ? read_history(db, params, how) : read_summary(db, params, how);
}

core::Result<std::vector<UsageRecord>> read_summary(StatsDb& db, const QueryParams& params, const Evaluation& how) {
  const ScanPlan plan{scan_threads(how.threads)};
  auto records = in_process(db, params, how, [&](SqliteBackend& sqlite, const QueryParams& p, const auto& range) {
    return summary_in_process(sqlite, p, range, plan);
  });
  note_evaluation("history_show: summary", records);
  if (records) return std::move(*records);
  return by_statement(db, params, build_summary_query);
}

core::Result<std::vector<UsageRecord>> read_history(StatsDb& db, const QueryParams& params, const Evaluation& how) {
  auto records = in_process(db, params, how, history_in_process);
  note_evaluation("history_show: history", records);
  if (!records) return by_statement(db, params, build_history_query);
  warn_if_history_capped(params, records->size());
  return std::move(*records);
}

}  // namespace tessaro::db
