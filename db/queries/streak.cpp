// The streak statement and its driver: in-process on SQLite when it can match, else the
// statement; then the summary of the accounts with a streak, by the summary's own driver.
#include "db/queries/streak.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/inprocess_streak.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/row_scan.h"
#include "db/queries/stats_schema.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

// The rows of the window with the time each stands for in `at`: a raw row its own, an hourly row
// the first second of its hour.
void append_source(std::string& out, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  auto it = std::back_inserter(out);
  const std::string columns = resource_columns();
  fmt::format_to(it, "(SELECT id, created AS at, {}, 1 AS time FROM {} WHERE server_id = {} AND {}", columns, kRawTable,
                 kServerIdMarker, window_condition(p.from, p.to));
  if (range) {
    fmt::format_to(it, " AND NOT ({})", span_condition(*range));
    append_id_filter(out, "id", p.ids);
    fmt::format_to(it, " UNION ALL SELECT id, created - {} AS at, {}, time FROM {} WHERE server_id = {} AND {}",
                   kHourTail, columns, kHourlyTable, kServerIdMarker, span_condition(*range));
  }
  append_id_filter(out, "id", p.ids);
  out += ") AS data";
}

bool has_usage_filter(const QueryParams& p) { return p.by_usage && !p.by_usage->resources.empty(); }

InProcess<std::vector<StreakRow>> in_process(StatsDb& db, const StreakParams& p, const Evaluation& how) {
  const auto sqlite = in_process_connection(db, how);
  if (!sqlite) return std::unexpected(sqlite.error());
  return read_one_state(**sqlite, scan_threads(how.threads),
                        [&](unsigned threads) -> InProcess<std::vector<StreakRow>> {
                          const auto range = scan_aggregated_range(**sqlite, p.report);
                          if (!range) return std::unexpected(range.error());
                          return streaks_in_process(**sqlite, p, *range, ScanPlan{threads});
                        });
}

}  // namespace

SqlStatement build_streak_query(DbType db_type, const StreakParams& sp, const std::optional<AggregatedRange>& range) {
  const QueryParams& p = sp.report;
  const std::string bucket = bucket_expr(db_type, sp.width, "at");
  std::string text;
  text.reserve(4096);
  auto it = std::back_inserter(text);
  fmt::format_to(it,
                 "SELECT id, COUNT(*) AS buckets, MIN(bucket) AS first_bucket, MAX(bucket) AS last_bucket FROM "
                 "(SELECT id, {} AS bucket FROM ",
                 bucket);
  append_source(text, p, range);
  const bool usage = has_usage_filter(p);
  if (usage) {
    // A bucket's averages divide by its instants, as a summary of the bucket alone would.
    fmt::format_to(it,
                   " LEFT JOIN (SELECT {} AS instant_bucket, COUNT(*) AS tc FROM {} GROUP BY instant_bucket) AS "
                   "instants ON {} = instants.instant_bucket",
                   bucket_expr(db_type, sp.width), instant_rows(p.from, p.to), bucket);
  }
  text += " WHERE id != 0 GROUP BY id, bucket";
  if (usage) text += ", instants.tc";
  append_having(text, db_type, p, "COALESCE(instants.tc, 1)");
  fmt::format_to(it, ") AS kept GROUP BY id HAVING COUNT(*) >= {} ORDER BY id", sp.at_least);
  return finish_statement(db_type, text, p.server_id);
}

core::Result<std::vector<StreakRow>> read_streaks(StatsDb& db, const StreakParams& p, const Evaluation& how) {
  auto mine = in_process(db, p, how);
  note_evaluation("streaks", mine);
  if (mine) return std::move(*mine);
  if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
  auto range = find_aggregated_range(db, p.report);
  if (!range) return std::unexpected(std::move(range.error()));
  auto rows = run_statement(db, build_streak_query(db.type(), p, *range));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<StreakRow> out;
  out.reserve(rows->row_count());
  for (std::size_t i = 0; i < rows->row_count(); ++i) {
    const auto at = [&](std::size_t column) { return core::parse_i64(rows->value(i, column)).value_or(0); };
    out.push_back({at(0), at(1), at(2), at(3)});
  }
  return out;
}

core::Result<StreakReport> read_streak_report(StatsDb& db, const StreakParams& p, const Evaluation& how) {
  auto streaks = read_streaks(db, p, how);
  if (!streaks) return std::unexpected(std::move(streaks.error()));
  // The summary of the accounts with a streak (by ascending id, as the streaks come), filters left
  // out: they decided the buckets.
  QueryParams summary = p.report;
  summary.by_usage.reset();
  summary.by_fault.reset();
  std::vector<std::int64_t> ids;
  ids.reserve(streaks->size());
  for (const StreakRow& s : *streaks) ids.push_back(s.id);
  summary.ids = std::move(ids);
  auto records = read_summary(db, summary, how);
  if (!records) return std::unexpected(std::move(records.error()));
  return StreakReport{std::move(*records), std::move(*streaks)};
}

}  // namespace tessaro::db
