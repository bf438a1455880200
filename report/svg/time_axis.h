// The time axis of a chart: linear in real time, with ticks at round local times (local
// midnight, whole hours, ...) labelled in local time, and the instants at which the UTC offset
// changes (a DST change shows as a marked offset change, not as a bend in the axis).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/local_time.h"

namespace tessaro::report {

struct TimeTick {
  std::int64_t instant = 0;
  std::string time;  // "14:00" ("14:00:30" for steps under a minute; empty for whole days)
  std::string date;  // "2024-03-31" where the date differs from the previous tick's, else empty
};

/// Where the local time's UTC offset changes.
struct OffsetChange {
  std::int64_t instant = 0;
  std::int32_t offset = 0;  // from this instant on
};

struct TimeAxis {
  std::int64_t step = 0;  // seconds of local time between ticks
  std::vector<TimeTick> ticks;
  std::int32_t first_offset = 0;  // at the start
  std::vector<OffsetChange> changes;
};

/// Ticks within [start, end] at the smallest round step that gives at most `max_ticks` of them.
/// Without a zone lookup the times are UTC.
TimeAxis time_axis(std::int64_t start, std::int64_t end, std::size_t max_ticks, const ZoneLookup& zone);

}  // namespace tessaro::report
