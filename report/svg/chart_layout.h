// The chart's page geometry: the sizes of its parts, where a panel's plot lies, and how a value
// and an instant become a position on it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "report/svg/value_axis.h"

namespace tessaro::report::chart {

inline constexpr int kWidth = 1000;
inline constexpr int kLeft = 86;  // room for the value labels
inline constexpr int kRight = 24;
inline constexpr int kPlotWidth = kWidth - kLeft - kRight;  // one pixel column per column of data
inline constexpr int kHeader = 84;
inline constexpr int kPanelLabel = 20;
inline constexpr int kPlotHeight = 130;
inline constexpr int kPanelGap = 18;
inline constexpr int kPanelHeight = kPanelLabel + kPlotHeight + kPanelGap;
inline constexpr int kFooter = 64;

/// One panel's plot: its top edge and its value axis.
struct Plot {
  double top;
  ValueAxis axis;
  double y(double v) const {
    const double span = axis.top - axis.bottom;
    const double f = span > 0 ? (axis.top - (std::isfinite(v) ? v : 0.0)) / span : 1.0;
    return top + std::clamp(f, 0.0, 1.0) * kPlotHeight;
  }
  double bottom() const { return top + kPlotHeight; }
};

/// The middle of pixel column i.
inline double column_x(std::size_t i) { return kLeft + static_cast<double>(i) + 0.5; }

/// The time axis's span [start, end) laid across the plot's width.
struct TimeScale {
  std::int64_t start;
  std::int64_t end;
  double x(std::int64_t t) const {
    const double f = (static_cast<double>(t) - static_cast<double>(start)) /
                     std::max(static_cast<double>(end) - static_cast<double>(start), 1.0);
    return kLeft + std::clamp(f, 0.0, 1.0) * kPlotWidth;
  }
};

}  // namespace tessaro::report::chart
