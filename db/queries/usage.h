// history_show: reads QEX usage (summary or one account's history) and converts the rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// How reports on SQLite are computed: in-process from range scans (what the program does), or
/// by the report statements in the engine (for tools and tests that hold the two side by side).
enum class SqliteEvaluation { InProcess, Statements };
void set_sqlite_evaluation(SqliteEvaluation how);
SqliteEvaluation sqlite_evaluation();

core::Result<std::vector<UsageRecord>> history_show(StatsDb& db, const QueryParams& params);
/// Whether the window is long enough (over an hour) to read part of it from the hourly table.
bool reads_hourly_table(const QueryParams& params);
/// The lookup of the hourly table's span inside the window.
SqlStatement build_aggregated_range_query(DbType db_type, const QueryParams& params);
core::Result<std::optional<AggregatedRange>> find_aggregated_range(StatsDb& db, const QueryParams& params);

/// The span that the earliest and the latest hourly row of the lookup stand for.
AggregatedRange span_between(std::int64_t earliest, std::int64_t latest);

/// Converts row `row` of a summary or history result.
UsageRecord to_usage_record(const ResultSet& rows, std::size_t row, const QueryParams& params);

/// The record of an account id (summary) or a bucket start (history) from the 29 figures as read
/// from the database, in select-list order: CPU figures scaled, every figure rounded.
UsageRecord make_usage_record(std::int64_t key, const QueryParams& params,
                              const std::array<double, kAggregateCount>& figures);

/// Rounds half away from zero to 3 decimals.
double round3(double value);

/// Emits the safety-cap warning when a history without a limit returned the capped row count;
/// returns whether it did.
bool warn_if_history_capped(const QueryParams& params, std::size_t row_count);

}  // namespace tessaro::db
