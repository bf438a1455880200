// One panel's data as paths: the area under the greatest values, the band from least to greatest,
// dots for columns alone between gaps, the limit line, and the buckets with faults.
#pragma once

#include <string>
#include <vector>

#include "report/svg/chart_layout.h"
#include "report/svg/pixel_columns.h"

namespace tessaro::report::chart {

/// At most one path per element, the pixel columns as their points; `faults`: the panel marks
/// fault counts.
void append_series(std::string& out, const Plot& plot, const std::vector<PixelColumn>& cols, bool faults);

}  // namespace tessaro::report::chart
