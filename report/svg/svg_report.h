// One account's history as an SVG chart: a panel for each requested resource (and for the MySQL
// CPU and I/O where the report has MySQL figures), in the order they were asked for.
#pragma once

#include <string>

#include "report/local_time.h"
#include "report/report.h"

namespace tessaro::report {

/// The chart of a history report, its times in the zone of `zone` (UTC without one).
std::string svg_text(const Report& report, const ZoneLookup& zone);

}  // namespace tessaro::report
