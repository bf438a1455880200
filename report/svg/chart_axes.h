// The chart's axes: a panel's value labels and grid, the time grid and the clock-change lines
// across it, and the time labels under the last panel.
#pragma once

#include <string>

#include "report/svg/chart_layout.h"
#include "report/svg/time_axis.h"

namespace tessaro::report::chart {

/// The value labels left of the plot into `out`, the grid lines between its edges into `grid`.
void append_value_ticks(std::string& out, std::string& grid, const Plot& plot);

/// A vertical grid line at every time tick, into `grid`.
void append_time_grid(std::string& grid, const Plot& plot, const TimeAxis& time, const TimeScale& scale);

/// A dotted line at every change of the zone's offset; `labelled`: with the new offset beside it.
void append_offset_changes(std::string& out, const Plot& plot, const TimeAxis& time, const TimeScale& scale,
                           bool labelled);

/// The tick labels (time, then date where it changes) from the line at `y` down.
void append_time_labels(std::string& out, int y, const TimeAxis& time, const TimeScale& scale);

}  // namespace tessaro::report::chart
