// history_show: reads QEX usage (summary or one account's history) and converts the rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/evaluation.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// The report of `params`: read_history when it names an account, else read_summary.
core::Result<std::vector<UsageRecord>> history_show(StatsDb& db, const QueryParams& params, const Evaluation& how = {});
/// The per-account summary of the window: in-process on SQLite when it can match the summary
/// statement exactly, else by that statement.
core::Result<std::vector<UsageRecord>> read_summary(StatsDb& db, const QueryParams& params, const Evaluation& how);
/// One account's history in buckets, the same way.
core::Result<std::vector<UsageRecord>> read_history(StatsDb& db, const QueryParams& params, const Evaluation& how);

/// The hourly table's span inside the window by the lookup statement; nothing for a window of
/// at most an hour or without hourly rows.
core::Result<std::optional<AggregatedRange>> find_aggregated_range(StatsDb& db, const QueryParams& params);

/// The record of an account id (summary) or a bucket start (history) from the aggregates as read
/// from the database, in select-list order: CPU figures scaled, every figure rounded.
UsageRecord make_usage_record(std::int64_t key, const QueryParams& params,
                              const std::array<double, kAggregateCount>& figures);

/// Rounds half away from zero to 3 decimals.
double round3(double value);

/// Emits the safety-cap warning when a history without a limit returned the capped row count;
/// returns whether it did.
bool warn_if_history_capped(const QueryParams& params, std::size_t row_count);

}  // namespace tessaro::db
