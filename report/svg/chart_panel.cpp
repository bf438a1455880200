// A panel is a group whose attributes repeat its figures; its value axis starts at zero or below
// and leaves headroom above the greatest of usage and limit.
#include "report/svg/chart_panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/numbers.h"
#include "report/svg/chart_axes.h"
#include "report/svg/chart_series.h"
#include "report/svg/value_axis.h"
#include "report/svg/xml_text.h"

namespace tessaro::report::chart {
namespace {

constexpr int kValueSteps = 5;
constexpr double kHeadroom = 1.03;  // a limit line never lies on the plot's frame

void append_number(std::string& out, double v) { core::append_plain_double(out, std::isfinite(v) ? v : 0.0); }

std::string unit_caption(const FigureUnit& f) {
  switch (f.unit) {
    case Unit::Cores: return std::string(f.title) + " (cores)";
    case Unit::PerSecond: return std::string(f.title) + " (per second)";
    case Unit::MysqlCpu: return std::string(f.title) + " (brell's unit)";
    case Unit::Count:
    case Unit::Bytes:
    case Unit::BytesPerSecond: break;
  }
  return std::string(f.title);
}

void open_group(std::string& out, const ChartPanel& p, const SeriesExtent& e, const Plot& plot) {
  out += "<g class=\"panel\" data-figure=\"";
  append_xml_text(out, p.figure->name);
  fmt::format_to(std::back_inserter(out), "\" data-buckets=\"{}\" data-usage-min=\"", e.buckets);
  append_number(out, e.low);
  out += "\" data-usage-max=\"";
  append_number(out, e.high);
  out += "\" data-limit-max=\"";
  append_number(out, e.limit);
  fmt::format_to(std::back_inserter(out), "\" data-faults=\"{}\" data-axis-bottom=\"", e.faults);
  append_number(out, plot.axis.bottom);
  out += "\" data-axis-top=\"";
  append_number(out, plot.axis.top);
  fmt::format_to(std::back_inserter(out), "\" data-plot-y=\"{}\" data-plot-height=\"{}\">\n", plot.top, kPlotHeight);
}

// The caption at the left, and at the right the peak, the limit and the faults.
void append_labels(std::string& out, const ChartPanel& p, const SeriesExtent& e, const Plot& plot) {
  const Unit unit = p.figure->unit;
  fmt::format_to(std::back_inserter(out), "<text class=\"label\" x=\"{}\" y=\"{}\">", kLeft, plot.top - 6);
  append_xml_text(out, unit_caption(*p.figure));
  out += "</text>\n";
  if (e.buckets == 0) return;
  std::string note = "peak " + figure_label(e.high, unit);
  if (e.limit > 0) note += ", limit " + figure_label(e.limit, unit);
  fmt::format_to(std::back_inserter(out), "<text class=\"note\" x=\"{}\" y=\"{}\">", kLeft + kPlotWidth, plot.top - 6);
  append_xml_text(out, note);
  if (p.faults && e.faults != 0) {
    fmt::format_to(std::back_inserter(out), "<tspan class=\"faults\">, {} fault{}</tspan>", e.faults,
                   e.faults == 1 ? "" : "s");
  } else if (p.faults) {
    out += ", no faults";
  }
  out += "</text>\n";
}

}  // namespace

void append_panel(std::string& out, std::size_t index, const ChartPanel& p, const PixelColumns& s, const TimeAxis& time,
                  const TimeScale& scale) {
  const SeriesExtent& e = s.extent();
  const Plot plot{static_cast<double>(kHeader + static_cast<int>(index) * kPanelHeight + kPanelLabel),
                  value_axis(std::min(e.low, 0.0), std::max(e.high, e.limit) * kHeadroom, p.figure->unit, kValueSteps)};
  open_group(out, p, e, plot);
  append_labels(out, p, e, plot);
  fmt::format_to(std::back_inserter(out), "<rect class=\"plot\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n",
                 kLeft, plot.top, kPlotWidth, kPlotHeight);
  std::string grid;
  append_value_ticks(out, grid, plot);
  append_time_grid(grid, plot, time, scale);
  if (!grid.empty()) fmt::format_to(std::back_inserter(out), "<path class=\"grid\" d=\"{}\"/>\n", grid);
  if (e.buckets == 0) {
    fmt::format_to(std::back_inserter(out), "<text class=\"none\" x=\"{}\" y=\"{}\">no data in this window</text>\n",
                   kLeft + kPlotWidth / 2, plot.top + kPlotHeight / 2);
  } else {
    append_series(out, plot, s.columns(), p.faults);
  }
  append_offset_changes(out, plot, time, scale, index == 0);  // the new offset once, at the top
  out += "</g>\n";
}

}  // namespace tessaro::report::chart
