// The streak statement's answer computed in-process from range scans on SQLite.
#pragma once

#include <optional>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/streak.h"

namespace tessaro::db {

/// The streaks of `params` given the window's hourly span, by ascending id, or why the statement
/// must compute them; with as many of the plan's threads as the rows are worth.
InProcess<std::vector<StreakRow>> streaks_in_process(SqliteBackend& db, const StreakParams& params,
                                                     const std::optional<AggregatedRange>& range,
                                                     const ScanPlan& plan = {});

}  // namespace tessaro::db
