// When an account's faults happened: the first and the last row of the window in which one of
// its limits was hit, for the reports for people ("since when?").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/resources.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {

/// The first and the last faulting time of one account: a raw row as stamped, an hourly row as
/// its hour (from its first second to its stamp).
struct FaultTimes {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const FaultTimes&) const = default;
};

/// The fault times an in-process summary gathers while it reads the window's rows, for the
/// resources asked for: `complete` once every row of the window was read that way (otherwise the
/// statement answers).
struct GatheredFaultTimes {
  std::vector<const Resource*> resources;
  std::unordered_map<std::int64_t, FaultTimes> found;  // accounts with a fault, `first` within the window
  bool complete = false;
};

/// Whose faults, where, and of which resources.
struct FaultQuery {
  std::string server_id;
  std::vector<std::int64_t> ids;
  std::int64_t from = 0;  // the window
  std::int64_t to = 0;
  std::optional<AggregatedRange> span;  // the part read from the hourly table
  std::vector<const Resource*> resources;
};

/// The statement: per account asked for, the earliest and the latest row with a fault of one of
/// the resources, raw rows of the window outside the hourly span and hourly rows of the span, as
/// the summary reads them.
std::string fault_times_text(const FaultQuery& query);

/// The fault times by account; an account without a fault is absent. No statement runs without
/// an account or a resource.
core::Result<std::unordered_map<std::int64_t, FaultTimes>> find_fault_times(StatsDb& db, const FaultQuery& query);

}  // namespace tessaro::db
