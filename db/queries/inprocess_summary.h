// The per-account summary on SQLite, computed in-process from range scans with the figures,
// filters, order and limit of the summary statement.
#pragma once

#include <optional>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// The summary's records in the statement's order, or why this run must be left to the
/// statement: a value that is not an INTEGER, a sum or product that could pass 64 bits, a
/// threshold the engine cannot read, or a failed scan. The plan may share the scans among
/// threads; the records are the same.
InProcess<std::vector<UsageRecord>> summary_in_process(SqliteBackend& db, const QueryParams& params,
                                                       const std::optional<AggregatedRange>& range,
                                                       const ScanPlan& plan = {});

}  // namespace tessaro::db
