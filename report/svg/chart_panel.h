// One panel of the chart: its label and note (peak, limit, faults), its plot with the axes' grid,
// its series, and the figures it was drawn from as inert data-* attributes.
#pragma once

#include <cstddef>
#include <string>

#include "report/svg/chart_layout.h"
#include "report/svg/pixel_columns.h"
#include "report/svg/svg_chart.h"
#include "report/svg/time_axis.h"

namespace tessaro::report::chart {

/// Panel `index` (counted from the top; the first carries the clock changes' labels).
void append_panel(std::string& out, std::size_t index, const ChartPanel& p, const PixelColumns& s, const TimeAxis& time,
                  const TimeScale& scale);

}  // namespace tessaro::report::chart
