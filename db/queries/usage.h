// history_show: reads QEX usage (summary or one account's history) and converts the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {


core::Result<std::vector<UsageRecord>> history_show(StatsDb& db, const QueryParams& params);
/// Whether the window is long enough (over an hour) to read part of it from the hourly table.
bool reads_hourly_table(const QueryParams& params);
/// The lookup of the hourly table's span inside the window.
SqlStatement build_aggregated_range_query(DbType db_type, const QueryParams& params);
core::Result<std::optional<AggregatedRange>> find_aggregated_range(StatsDb& db, const QueryParams& params);

/// Converts row `row` of a summary or history result.
UsageRecord to_usage_record(const ResultSet& rows, std::size_t row, const QueryParams& params);

/// Rounds half away from zero to 3 decimals.
double round3(double value);

/// Emits the safety-cap warning when a history without a limit returned the capped row count;
/// returns whether it did.
bool warn_if_history_capped(const QueryParams& params, std::size_t row_count);

}  // namespace tessaro::db
