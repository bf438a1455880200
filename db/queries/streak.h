// Sustained limits: per account, the buckets of the window (multiples of a width counted from the
// Unix epoch) in which the report's filter holds, as the summary's HAVING clause would on the
// bucket alone (by default: at least the threshold of faults); the accounts with at least K such
// buckets, with how many and the first and last of them; and their summary over the window. An
// hourly row stamped T stands for T - 3599 .. T, so it belongs to the bucket of T - 3599.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/evaluation.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

struct StreakParams {
  /// The server, the accounts, the window, the filter that each bucket is held to (none: every
  /// bucket is kept), and the summary's order and limit.
  QueryParams report;
  std::int64_t width = 86400;  // at least 1
  std::int64_t at_least = 1;   // K: the fewest kept buckets of an account in the report
};

/// One account's streak.
struct StreakRow {
  std::int64_t id = 0;
  std::int64_t buckets = 0;
  std::int64_t first = 0;  // the start of the first kept bucket
  std::int64_t last = 0;   // and of the last
  bool operator==(const StreakRow&) const = default;
};

/// The accounts' summaries (order and limit as the report asks) and their streaks (by id).
struct StreakReport {
  std::vector<UsageRecord> records;
  std::vector<StreakRow> streaks;
};

/// The statement: each account's rows per bucket, the buckets the filter keeps, then the accounts
/// with at least K of them, by ascending id. The averages of a bucket divide by its raw instant
/// rows, as a summary of the bucket would.
SqlStatement build_streak_query(DbType db_type, const StreakParams& params,
                                const std::optional<AggregatedRange>& range);

/// The streaks: in-process on SQLite when they can match the statement exactly, else by it.
core::Result<std::vector<StreakRow>> read_streaks(StatsDb& db, const StreakParams& params, const Evaluation& how);

/// The streaks and, for their accounts, the summary of the window without the filter.
core::Result<StreakReport> read_streak_report(StatsDb& db, const StreakParams& params, const Evaluation& how);

}  // namespace tessaro::db
