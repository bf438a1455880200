// One account's history on SQLite, computed in-process from range scans with the buckets,
// per-bucket instant counts, figures and cap of the history statement.
#pragma once

#include <optional>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// The history's records, oldest bucket first, capped as the statement caps them (the capped
/// count is what the safety-cap warning looks at), or why this run must be left to the
/// statement: a value that is not an INTEGER, a sum that could pass 64 bits, a bucket width
/// below 1, or a failed scan.
InProcess<std::vector<UsageRecord>> history_in_process(SqliteBackend& db, const QueryParams& params,
                                                       const std::optional<AggregatedRange>& range);

}  // namespace tessaro::db
