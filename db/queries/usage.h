// history_show: reads QEX usage (summary or one account's history) and converts the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/statement.h"

namespace tessaro::db {

struct UsageRecord {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t id = 0;
  double aCPU = 0, mCPU = 0, lCPU = 0, CPUf = 0;
  double aEP = 0, mEP = 0, lEP = 0, EPf = 0;
  double aVMem = 0, mVMem = 0, lVMem = 0, VMemF = 0;
  double aPMem = 0, mPMem = 0, lPMem = 0, PMemF = 0;
  double aNproc = 0, mNproc = 0, lNproc = 0, NprocF = 0;
  double aIO = 0, mIO = 0, lIO = 0, IOf = 0;
  double aIOPS = 0, mIOPS = 0, lIOPS = 0, IOPSf = 0;
  double anyF = 0;
};

core::Result<std::vector<UsageRecord>> history_show(StatsDb& db, const QueryParams& params);
core::Result<std::optional<AggregatedRange>> find_aggregated_range(StatsDb& db, const QueryParams& params);

/// Converts row `row` of a summary or history result.
UsageRecord to_usage_record(const ResultSet& rows, std::size_t row, const QueryParams& params);

/// Rounds half away from zero to 3 decimals.
double round3(double value);

/// Emits the safety-cap warning when a history without a limit returned the capped row count;
/// returns whether it did.
bool warn_if_history_capped(const QueryParams& params, std::size_t row_count);

}  // namespace tessaro::db
