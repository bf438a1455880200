// The value axis of a chart panel: a round step, ticks from the bottom to the top of the plot, and
// their labels in the figure's unit (sizes in IEC units: KiB, MiB, GiB, ...).
#pragma once

#include <string>
#include <vector>

#include "report/figure_units.h"

namespace tessaro::report {

struct AxisTick {
  double value = 0;
  std::string label;
};

struct ValueAxis {
  double bottom = 0;  // the values at the plot's bottom and top edges
  double top = 1;
  std::vector<AxisTick> ticks;  // bottom to top, the first at `bottom`, the last at `top`
};

/// An axis from 0 (or below, for negative values) to at least `high`, in steps of 1, 2, 2.5 or 5
/// times a power of ten (of the IEC unit the largest value reads in, for sizes), at most
/// `max_steps` of them. Values that are not finite are left out.
ValueAxis value_axis(double low, double high, Unit unit, int max_steps = 4);

/// One figure as a chart names it: sizes in IEC units with one decimal ("312.5 MiB"), other
/// figures with at most three decimals ("1.25").
std::string figure_label(double value, Unit unit);

}  // namespace tessaro::report
