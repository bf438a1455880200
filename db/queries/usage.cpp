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
#include "db/queries/usage_rows.h"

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

using ReportStatement = SqlStatement (*)(DbType, const QueryParams&, const std::optional<AggregatedRange>&);

// The report computed in-process by `report` with up to `threads` threads, reading one state of
// the file, or why the statements must compute it.
template <class Report>
InProcess<std::vector<UsageRecord>> in_process(StatsDb& db, const QueryParams& params, const Evaluation& how,
                                               unsigned threads, Report report) {
  const auto sqlite = in_process_connection(db, how);
  if (!sqlite) return std::unexpected(sqlite.error());
  auto records = read_one_state(**sqlite, threads, [&](unsigned now) -> InProcess<std::vector<UsageRecord>> {
    const auto range = scan_aggregated_range(**sqlite, params);
    if (!range) return std::unexpected(range.error());
    return report(**sqlite, params, *range, now);
  });
  if (records) (*sqlite)->release_cache();
  return records;
}

// The report computed by its statement, made by `build`.
core::Result<std::vector<UsageRecord>> by_statement(StatsDb& db, const QueryParams& params, ReportStatement build) {
  auto range = find_aggregated_range(db, params);
  if (!range) return std::unexpected(std::move(range.error()));

  UsageRowSink records(params, *range);
  if (auto done = stream_statement(db, build(db.type(), params, *range), records); !done)
    return std::unexpected(std::move(done.error()));

  if (params.id) warn_if_history_capped(params, records.row_count());
  return records.take();
}

}  // namespace

double round3(double value) { return core::round_half_away(value * 1000) / 1000; }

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

BucketBounds bucket_bounds(std::int64_t key, const QueryParams& params, const std::optional<AggregatedRange>& range) {
  const BucketBounds plain{key, core::wrapping_add(key, params.time_unit)};
  if (!range || !keeps_hour_rows(params)) return plain;
  // Raw buckets start before the span or after its last hour (a width under an hour ends past
  // the last hour's start), so a key inside those bounds is an hourly row's.
  if (key >= range->start && key <= range->end - (kHourSeconds - 1))
    return {key, core::wrapping_add(key, kHourSeconds)};
  BucketBounds b = plain;
  if (b.from < range->start && b.to > range->start) b.to = range->start;
  if (b.from <= range->end && b.to > range->end) b.from = range->end + 1;
  return b;
}

std::int64_t bucket_key(std::int64_t t, const QueryParams& params, const std::optional<AggregatedRange>& range) {
  if (range && keeps_hour_rows(params) && t >= range->start && t <= range->end)
    return range->start + (t - range->start) / kHourSeconds * kHourSeconds;
  return params.time_unit > 0 ? t / params.time_unit * params.time_unit : t;
}

core::Result<std::optional<AggregatedRange>> hourly_span(StatsDb& db, const QueryParams& params,
                                                         const Evaluation& how) {
  if (const auto sqlite = in_process_connection(db, how)) {
    if (auto span = scan_aggregated_range(**sqlite, params)) return *span;
    if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
  }
  return find_aggregated_range(db, params);
}

bool warn_if_history_capped(const QueryParams& params, std::size_t row_count) {
  if (params.limit != 0 || row_count < static_cast<std::size_t>(kHistoryRowCap)) return false;
  core::diag(core::DiagLevel::Warn,
             fmt::format("history_show: single-user result reached the safety cap of {} rows; oldest buckets dropped "
                         "\u2014 narrow the time range or lower keep_history_days",
                         kHistoryRowCap));
  return true;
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
  auto summary = [](SqliteBackend& sqlite, const QueryParams& p, const auto& range, unsigned threads) {
    return summary_in_process(sqlite, p, range, ScanPlan{threads});
  };
  auto records = in_process(db, params, how, scan_threads(how.threads), summary);
  note_evaluation("history_show: summary", records);
  if (records) return std::move(*records);
  if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
  return by_statement(db, params, build_summary_query);
}

core::Result<std::vector<UsageRecord>> read_history(StatsDb& db, const QueryParams& params, const Evaluation& how) {
  // One account's rows: one thread.
  auto history = [](SqliteBackend& sqlite, const QueryParams& p, const auto& range, unsigned) {
    return history_in_process(sqlite, p, range);
  };
  auto records = in_process(db, params, how, 1, history);
  note_evaluation("history_show: history", records);
  if (!records) {
    if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
    return by_statement(db, params, build_history_query);
  }
  warn_if_history_capped(params, records->size());
  return std::move(*records);
}

}  // namespace tessaro::db
