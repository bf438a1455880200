// The series paths: runs of columns with data become one closed shape each, runs of faults one
// shaded span and one solid bar each.
#include "report/svg/chart_series.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "report/svg/svg_path.h"

namespace tessaro::report::chart {
namespace {

constexpr int kFaultMark = 5;  // the solid bar under a fault
constexpr double kDot = 1.5;   // half the size of a lone column's mark

// The area and the band of every run of columns with data, and a dot where a run is one column.
void append_usage(std::string& area, std::string& band, std::string& dots, const Plot& plot,
                  const std::vector<PixelColumn>& cols) {
  const double base = plot.y(std::max(plot.axis.bottom, 0.0));
  PathData a(area), b(band);
  for (std::size_t i = 0; i < cols.size();) {
    if (!cols[i].has_data) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < cols.size() && cols[j + 1].has_data) ++j;
    a.move(column_x(i), base);
    b.move(column_x(i), plot.y(cols[i].high));
    for (std::size_t k = i; k <= j; ++k) {
      a.line(column_x(k), plot.y(cols[k].high));
      if (k > i) b.line(column_x(k), plot.y(cols[k].high));
    }
    a.line(column_x(j), base);
    a.close();
    for (std::size_t k = j + 1; k-- > i;) b.line(column_x(k), plot.y(cols[k].low));
    b.close();
    if (i == j) {  // a column alone, between gaps: a dot that can be seen
      PathData d(dots);
      const double x = column_x(i);
      d.move(x - kDot, plot.y(cols[i].high) - kDot);
      d.line(x + kDot, plot.y(cols[i].high) - kDot);
      d.line(x + kDot, plot.y(cols[i].low) + kDot);
      d.line(x - kDot, plot.y(cols[i].low) + kDot);
      d.close();
    }
    i = j + 1;
  }
}

void append_limit(std::string& limit, const Plot& plot, const std::vector<PixelColumn>& cols) {
  PathData l(limit);
  bool drawing = false;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const bool has = cols[i].has_data && cols[i].limit > 0;
    if (has && !drawing) l.move(column_x(i) - 0.5, plot.y(cols[i].limit));
    if (has) l.line(column_x(i) + 0.5, plot.y(cols[i].limit));
    drawing = has;
  }
}

// Each run of columns with faults: the plot's height shaded (`marks`) and a bar at its foot.
void append_faults(std::string& marks, std::string& bars, const Plot& plot, const std::vector<PixelColumn>& cols) {
  for (std::size_t i = 0; i < cols.size();) {
    if (cols[i].faults <= 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < cols.size() && cols[j + 1].faults > 0) ++j;
    fmt::format_to(std::back_inserter(marks), "M{},{}h{}V{}H{}Z", kLeft + static_cast<int>(i), plot.top, j - i + 1,
                   plot.bottom(), kLeft + static_cast<int>(i));
    fmt::format_to(std::back_inserter(bars), "M{},{}h{}v{}h-{}Z", kLeft + static_cast<int>(i),
                   plot.bottom() - kFaultMark, j - i + 1, kFaultMark, j - i + 1);
    i = j + 1;
  }
}

}  // namespace

void append_series(std::string& out, const Plot& plot, const std::vector<PixelColumn>& cols, bool faults) {
  std::string area, band, limit, marks, bars, dots;
  append_usage(area, band, dots, plot, cols);
  append_limit(limit, plot, cols);
  if (faults) append_faults(marks, bars, plot, cols);
  const auto element = [&out](std::string_view cls, const std::string& d) {
    if (d.empty()) return;
    fmt::format_to(std::back_inserter(out), "<path class=\"{}\" d=\"{}\"/>\n", cls, d);
  };
  element("fault", marks);
  element("area", area);
  element("usage", band);
  element("dot", dots);
  element("limit", limit);
  element("faultmark", bars);  // a solid bar under each fault, over everything else
}

}  // namespace tessaro::report::chart
