// Axis labels and lines; positions in tenths of a pixel, text only ever as character data.
#include "report/svg/chart_axes.h"

#include <fmt/format.h>

#include <cstdint>

#include "report/svg/svg_path.h"
#include "report/svg/xml_text.h"

namespace tessaro::report::chart {

void append_value_ticks(std::string& out, std::string& grid, const Plot& plot) {
  for (const auto& tick : plot.axis.ticks) {
    const double y = plot.y(tick.value);
    if (tick.value != plot.axis.bottom && tick.value != plot.axis.top) {
      grid += fmt::format("M{},", kLeft);
      append_tenths(grid, to_tenths(y));
      grid += fmt::format("h{}", kPlotWidth);
    }
    fmt::format_to(std::back_inserter(out), "<text class=\"y\" x=\"{}\" y=\"", kLeft - 6);
    append_tenths(out, to_tenths(y + 4));
    out += "\">";
    append_xml_text(out, tick.label);
    out += "</text>\n";
  }
}

void append_time_grid(std::string& grid, const Plot& plot, const TimeAxis& time, const TimeScale& scale) {
  for (const auto& tick : time.ticks) {
    grid += 'M';
    append_tenths(grid, to_tenths(scale.x(tick.instant)));
    grid += fmt::format(",{}v{}", plot.top, kPlotHeight);
  }
}

void append_offset_changes(std::string& out, const Plot& plot, const TimeAxis& time, const TimeScale& scale,
                           bool labelled) {
  for (const auto& change : time.changes) {
    const std::int64_t x = to_tenths(scale.x(change.instant));
    out += "<path class=\"dst\" d=\"M";
    append_tenths(out, x);
    fmt::format_to(std::back_inserter(out), ",{}v{}\"/>\n", plot.top, kPlotHeight);
    if (labelled) {
      out += "<text class=\"dsttext\" x=\"";
      append_tenths(out, x + 30);
      fmt::format_to(std::back_inserter(out), "\" y=\"{}\">UTC", plot.top + 12);
      append_offset(out, change.offset);
      out += "</text>\n";
    }
  }
}

void append_time_labels(std::string& out, int y, const TimeAxis& time, const TimeScale& scale) {
  for (const auto& tick : time.ticks) {
    const std::int64_t x = to_tenths(scale.x(tick.instant));
    int line = y;
    for (const std::string* text : {&tick.time, &tick.date}) {
      if (text->empty()) continue;
      out += "<text class=\"x\" x=\"";
      append_tenths(out, x);
      fmt::format_to(std::back_inserter(out), "\" y=\"{}\">", line);
      append_xml_text(out, *text);
      out += "</text>\n";
      line += 13;
    }
  }
}

}  // namespace tessaro::report::chart
