// history_show: finds the hourly span, runs the summary or history statement and converts rows.
#include "db/queries/usage.h"

#include <array>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/numbers.h"
#include "core/text.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/inprocess_history.h"
#include "db/queries/inprocess_summary.h"
#include "db/queries/resources.h"
#include "db/queries/row_scan.h"
#include "db/queries/usage_rows.h"

namespace tessaro::db {
namespace {

// Windows up to one hour never read the hourly table.
constexpr std::int64_t kMinAggregatedWindow = 3601;
// An hourly row stamped T stands for T - 3599 .. T.
constexpr std::int64_t kHourTail = 3599;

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

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

SqliteEvaluation evaluation = SqliteEvaluation::InProcess;

// The SQLite report computed in-process; nothing when the statements must compute it.
std::optional<std::vector<UsageRecord>> in_process(StatsDb& db, const QueryParams& params) {
  if (db.type() != DbType::Sqlite || evaluation != SqliteEvaluation::InProcess) return std::nullopt;
  auto* sqlite = dynamic_cast<SqliteBackend*>(&db.backend());
  if (sqlite == nullptr) return std::nullopt;
  const auto range = scan_aggregated_range(*sqlite, params);
  if (!range) return std::nullopt;
  auto records = params.id ? history_in_process(*sqlite, params, *range) : summary_in_process(*sqlite, params, *range);
  if (records) sqlite->release_cache();
  return records;
}

}  // namespace

double round3(double value) { return std::round(value * 1000) / 1000; }

void set_sqlite_evaluation(SqliteEvaluation how) { evaluation = how; }

SqliteEvaluation sqlite_evaluation() { return evaluation; }

UsageRecord make_usage_record(std::int64_t key, const QueryParams& params,
                              const std::array<double, kAggregateCount>& figures) {
  UsageRecord rec;
  if (params.id) {
    rec.id = *params.id;
    rec.from = key;
    rec.to = wrapping_add(key, params.time_unit);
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
  UsageRowSink sink(params);
  sink.columns(rows.columns());
  std::vector<std::string_view> values(rows.column_count());
  for (std::size_t c = 0; c < values.size(); ++c) values[c] = rows.value(row, c);
  (void)sink.row(values);  // a record sink takes every row
  return sink.take().front();
}

bool reads_hourly_table(const QueryParams& params) {
  // Compared without computing to - from, which could overflow for extreme bounds.
  return params.to >= params.from && static_cast<std::uint64_t>(params.to) - static_cast<std::uint64_t>(params.from) >=
                                         static_cast<std::uint64_t>(kMinAggregatedWindow);
}

SqlStatement build_aggregated_range_query(DbType db_type, const QueryParams& params) {
  return finish_statement(db_type,
                          fmt::format("SELECT MIN(created), MAX(created) FROM qex_stats2_history_x60 WHERE server_id = "
                                      "{} AND created >= {} AND created <= {}",
                                      kServerIdMarker, wrapping_add(params.from, 3600), params.to),
                          params.server_id);
}

AggregatedRange span_between(std::int64_t earliest, std::int64_t latest) {
  return AggregatedRange{wrapping_add(earliest, -kHourTail), latest};
}

core::Result<std::optional<AggregatedRange>> find_aggregated_range(StatsDb& db, const QueryParams& params) {
  if (!reads_hourly_table(params)) return std::nullopt;

  auto rows = run_statement(db, build_aggregated_range_query(db.type(), params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->row_count() == 0 || rows->column_count() < 2) return std::nullopt;
  const auto min = core::parse_i64(rows->value(0, 0));
  const auto max = core::parse_i64(rows->value(0, 1));
  if (!min || !max) return std::nullopt;
  return span_between(*min, *max);
}

core::Result<std::vector<UsageRecord>> history_show(StatsDb& db, const QueryParams& params) {
  if (auto records = in_process(db, params)) {
    if (params.id) warn_if_history_capped(params, records->size());
    return std::move(*records);
  }
  auto range = find_aggregated_range(db, params);
  if (!range) return std::unexpected(std::move(range.error()));

  const SqlStatement st =
      params.id ? build_history_query(db.type(), params, *range) : build_summary_query(db.type(), params, *range);
  UsageRowSink records(params);
  if (auto done = stream_statement(db, st, records); !done) return std::unexpected(std::move(done.error()));

  if (params.id) warn_if_history_capped(params, records.row_count());
  return records.take();
}

}  // namespace tessaro::db
