// A round step covering the range in at most max_steps, sizes scaled to one IEC unit first.
#include "report/svg/value_axis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace tessaro::report {
namespace {

constexpr std::array<std::string_view, 7> kIecUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

struct Step {
  double size;
  int decimals;  // the digits after the point that its multiples need
};

// The smallest of 1, 2, 2.5 and 5 times a power of ten that is at least `wanted`.
Step round_step(double wanted) {
  const double exponent = std::floor(std::log10(wanted));
  const double power = std::pow(10.0, exponent);
  for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * power >= wanted * (1 - 1e-12)) {
      const int e = static_cast<int>(exponent) + (m == 10.0 ? 1 : 0);
      return {m * power, std::max(0, -e + (m == 2.5 ? 1 : 0))};
    }
  }
  return {10 * power, 0};
}

std::size_t iec_index(double magnitude) {
  std::size_t k = 0;
  while (k + 1 < kIecUnits.size() && magnitude >= std::ldexp(1.0, 10 * static_cast<int>(k + 1))) ++k;
  return k;
}

std::string label(double scaled, int decimals, std::string_view suffix) {
  if (scaled == 0) return "0";
  if (std::fabs(scaled) >= 1e7 && suffix.empty()) return fmt::format("{:.3g}", scaled);
  return fmt::format("{:.{}f}{}", scaled, decimals, suffix);
}

}  // namespace

ValueAxis value_axis(double low, double high, Unit unit, int max_steps) {
  low = std::isfinite(low) ? std::min(low, 0.0) : 0.0;
  high = std::isfinite(high) ? std::max(high, 0.0) : 0.0;
  max_steps = std::max(max_steps, 1);
  const bool sizes = is_size(unit);
  const std::size_t k = sizes ? iec_index(std::max(-low, high)) : 0;
  const double scale = std::ldexp(1.0, 10 * static_cast<int>(k));
  double lo = low / scale;
  double hi = high / scale;
  if (!(hi - lo >= 1e-200)) hi = lo + 1;  // nothing, or too little for a power of ten
  if (!std::isfinite(hi - lo)) {          // a range near the largest doubles: halves keep the steps finite
    lo /= 2;
    hi /= 2;
  }
  const Step step = round_step((hi - lo) / max_steps);
  const double first = std::floor(lo / step.size);
  const double last = std::ceil(hi / step.size);
  std::string suffix;
  if (sizes) suffix = fmt::format(" {}{}", kIecUnits[k], unit == Unit::BytesPerSecond ? "/s" : "");
  ValueAxis axis;
  for (double i = first; i <= last && axis.ticks.size() <= static_cast<std::size_t>(max_steps) + 1; ++i) {
    const double v = i * step.size;
    if (!std::isfinite(v * scale)) break;  // a step past the largest double
    axis.ticks.push_back({v * scale, label(v, step.decimals, suffix)});
  }
  if (axis.ticks.empty()) axis.ticks.push_back({0, "0"});
  axis.bottom = axis.ticks.front().value;
  axis.top = std::max(axis.ticks.back().value, high);
  if (axis.top <= axis.bottom) axis.top = axis.bottom + 1;
  return axis;
}

std::string figure_label(double value, Unit unit) {
  if (!std::isfinite(value)) value = 0;
  if (is_size(unit)) {
    const std::size_t k = iec_index(std::fabs(value));
    const std::string_view per = unit == Unit::BytesPerSecond ? "/s" : "";
    if (k == 0) return fmt::format("{:.0f} B{}", value, per);
    return fmt::format("{:.1f} {}{}", std::ldexp(value, -10 * static_cast<int>(k)), kIecUnits[k], per);
  }
  if (std::fabs(value) >= 1e7) return fmt::format("{:.3g}", value);
  std::string s = fmt::format("{:.3f}", value);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

}  // namespace tessaro::report
