// Tests of value axes: round steps, IEC units for sizes, zero, negative and extreme ranges.
#include "report/svg/value_axis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaro::report {
namespace {

std::string labels(const ValueAxis& a) {
  std::string s;
  for (const auto& t : a.ticks) s += (s.empty() ? "" : "|") + t.label;
  return s;
}

TEST(ValueAxis, RoundStepsInTheUnit) {
  const struct {
    double low, high;
    Unit unit;
    double top;
    std::string labels;
  } cases[] = {
      {0, 0.87, Unit::Cores, 1, "0|0.25|0.50|0.75|1.00"},
      {0, 2, Unit::Cores, 2, "0|0.5|1.0|1.5|2.0"},
      {0, 37, Unit::Count, 40, "0|10|20|30|40"},
      {0, 0, Unit::Count, 1, "0|0.25|0.50|0.75|1.00"},
      {-3, 10, Unit::Count, 10, "-5|0|5|10"},
      {0, 700.0 * 1048576, Unit::Bytes, 800.0 * 1048576, "0|200 MiB|400 MiB|600 MiB|800 MiB"},
      {0, 1073741824.0, Unit::Bytes, 1073741824.0, "0|0.25 GiB|0.50 GiB|0.75 GiB|1.00 GiB"},
      {0, 900, Unit::Bytes, 1000, "0|250 B|500 B|750 B|1000 B"},
      {0, 3.0 * 1048576, Unit::BytesPerSecond, 3.0 * 1048576, "0|1 MiB/s|2 MiB/s|3 MiB/s"},
      {0, 25e9, Unit::PerSecond, 3e10, "0|1e+10|2e+10|3e+10"},
      {0, 0.07, Unit::Cores, 0.08, "0|0.02|0.04|0.06|0.08"},
      {0, 0.09, Unit::Cores, 0.1, "0|0.025|0.050|0.075|0.100"},
  };
  for (const auto& c : cases) {
    const ValueAxis a = value_axis(c.low, c.high, c.unit);
    EXPECT_EQ(labels(a), c.labels) << c.high;
    EXPECT_DOUBLE_EQ(a.top, c.top) << c.high;
    EXPECT_LE(a.bottom, std::min(c.low, 0.0));
  }
}

TEST(ValueAxis, ExtremesStayFiniteAndCoverTheData) {
  const double big = std::numeric_limits<double>::max();
  for (const double high : {big, big / 3, 1e300, 5e-324, std::numeric_limits<double>::infinity(), std::nan("")}) {
    const ValueAxis a = value_axis(0, high, Unit::Count);
    ASSERT_TRUE(std::isfinite(a.top)) << high;
    EXPECT_GT(a.top, a.bottom) << high;
    if (std::isfinite(high)) { EXPECT_GE(a.top, high); }
    ASSERT_FALSE(a.ticks.empty());
    EXPECT_LE(a.ticks.size(), 6u);
    for (const auto& t : a.ticks) EXPECT_TRUE(std::isfinite(t.value) && t.value <= a.top) << high;
  }
}

TEST(ValueAxis, FigureLabels) {
  EXPECT_EQ(figure_label(1.25, Unit::Cores), "1.25");
  EXPECT_EQ(figure_label(3, Unit::Count), "3");
  EXPECT_EQ(figure_label(0.0004, Unit::Count), "0");
  EXPECT_EQ(figure_label(512, Unit::Bytes), "512 B");
  EXPECT_EQ(figure_label(327680000, Unit::Bytes), "312.5 MiB");
  EXPECT_EQ(figure_label(1536, Unit::BytesPerSecond), "1.5 KiB/s");
  EXPECT_EQ(figure_label(2.5e12, Unit::PerSecond), "2.5e+12");
}

}  // namespace
}  // namespace tessaro::report
