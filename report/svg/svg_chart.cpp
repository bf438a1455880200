// Layout: a header (title, window, legend), the panels one above the other, the time labels
// under the last one. Each panel's data become at most one path per element (area, band, limit,
// faults), the columns of the pixel grid as their points.
#include "report/svg/svg_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "report/svg/svg_path.h"
#include "report/svg/time_axis.h"
#include "report/svg/value_axis.h"
#include "report/svg/xml_text.h"

namespace tessaro::report {
namespace {

constexpr int kWidth = 1000;
constexpr int kLeft = 86;  // room for the value labels
constexpr int kRight = 24;
constexpr int kPlotWidth = kWidth - kLeft - kRight;  // one pixel column per column of data
constexpr int kHeader = 84;
constexpr int kPanelLabel = 20;
constexpr int kPlotHeight = 130;
constexpr int kPanelGap = 18;
constexpr int kPanelHeight = kPanelLabel + kPlotHeight + kPanelGap;
constexpr int kFooter = 64;
constexpr std::size_t kMaxTimeTicks = 8;
constexpr int kFaultMark = 5;  // the solid bar under a fault
constexpr int kValueSteps = 5;
constexpr double kHeadroom = 1.03;  // a limit line never lies on the plot's frame
constexpr double kDot = 1.5;        // half the size of a lone column's mark

// Instants far beyond any window keep the arithmetic defined.
constexpr std::int64_t kFarTime = std::int64_t{1} << 50;

constexpr std::string_view kStyle =
    "text{font-family:sans-serif;font-size:11px;fill:#333}"
    ".title{font-size:16px;font-weight:bold;fill:#111}.sub{font-size:12px}"
    ".label{font-size:12px;font-weight:bold}.note{text-anchor:end}.faults{fill:#c62828}"
    ".plot{fill:#fff;stroke:#999}.grid{stroke:#e6e6e6}"
    ".area{fill:#1f77b4;fill-opacity:.15}"
    ".usage{fill:#1f77b4;stroke:#1f77b4;stroke-width:1.2;stroke-linejoin:round}.dot{fill:#1f77b4}"
    ".limit{fill:none;stroke:#e65100;stroke-width:1.6;stroke-dasharray:7 3}"
    ".fault{fill:#d62728;fill-opacity:.16}.faultmark{fill:#d62728}"
    ".dst{stroke:#7b1fa2;stroke-dasharray:3 2}.dsttext{fill:#7b1fa2}"
    ".y{text-anchor:end}.x{text-anchor:middle}.none{fill:#888;font-style:italic;text-anchor:middle}";

std::int64_t align_down(std::int64_t t, std::int64_t width) {
  if (width <= 0) return t;
  return t / width * width - (t % width < 0 ? width : 0);
}

std::int64_t clamp_time(std::int64_t t) { return std::clamp(t, -kFarTime, kFarTime); }

void append_number(std::string& out, double v) { core::append_plain_double(out, std::isfinite(v) ? v : 0.0); }

std::string local_text(const LocalClock& clock, std::int64_t instant) {
  std::string s;
  append_local_time(s, clock.at(instant));
  return s;
}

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

// Geometry of one panel's plot.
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

double column_x(std::size_t i) { return kLeft + static_cast<double>(i) + 0.5; }

class Writer {
 public:
  Writer(const ChartFrame& frame, std::int64_t start, std::int64_t end, std::size_t panels)
      : frame_(frame), clock_(frame.zone), start_(start), end_(end), panels_(panels) {}

  double x_of(std::int64_t t) const {
    const double f = (static_cast<double>(t) - static_cast<double>(start_)) /
                     std::max(static_cast<double>(end_) - static_cast<double>(start_), 1.0);
    return kLeft + std::clamp(f, 0.0, 1.0) * kPlotWidth;
  }
  int height() const { return kHeader + static_cast<int>(panels_) * kPanelHeight + kFooter; }

  void open(std::string& out) const;
  void panel(std::string& out, std::size_t index, const ChartPanel& p, const PixelColumns& s,
             const TimeAxis& time) const;
  void footer(std::string& out, const TimeAxis& time) const;

 private:
  std::string title() const;
  void legend(std::string& out) const;
  void series(std::string& out, const Plot& plot, const std::vector<PixelColumn>& cols, bool faults) const;

  const ChartFrame& frame_;
  LocalClock clock_;
  std::int64_t start_, end_;
  std::size_t panels_;
};

std::string Writer::title() const {
  std::string t = fmt::format("Account {}", frame_.account);
  if (!frame_.account_name.empty() && frame_.account_name != "N/A") t += " (" + frame_.account_name + ")";
  return t;
}

void Writer::open(std::string& out) const {
  const int h = height();
  fmt::format_to(std::back_inserter(out),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
                 "data-account=\"{2}\" data-from=\"{3}\" data-to=\"{4}\" data-bucket-width=\"{5}\" "
                 "data-axis-start=\"{6}\" data-axis-end=\"{7}\">\n",
                 kWidth, h, frame_.account, frame_.from, frame_.to, frame_.bucket_width, start_, end_);
  const std::string window = local_text(clock_, frame_.from) + " \u2013 " + local_text(clock_, frame_.to);
  const std::string sub = fmt::format("{} ({}), buckets of {}, server ", window, length_text(frame_.to - frame_.from),
                                      length_text(frame_.bucket_width));
  out += "<title>";
  append_xml_text(out, title());
  out += ": ";
  append_xml_text(out, sub);
  append_xml_text(out, frame_.server_id);
  out += "</title>\n<style>";
  out += kStyle;
  fmt::format_to(std::back_inserter(out), "</style>\n<rect width=\"{}\" height=\"{}\" fill=\"#fff\"/>\n", kWidth, h);
  fmt::format_to(std::back_inserter(out), "<text class=\"title\" x=\"{}\" y=\"28\">", kLeft);
  append_xml_text(out, title());
  fmt::format_to(std::back_inserter(out), "</text>\n<text class=\"sub\" x=\"{}\" y=\"48\">", kLeft);
  append_xml_text(out, sub);
  append_xml_text(out, frame_.server_id);
  out += "</text>\n";
  legend(out);
}

void Writer::legend(std::string& out) const {
  const int y = 66;
  fmt::format_to(std::back_inserter(out),
                 "<g transform=\"translate({},{})\">"
                 "<rect class=\"usage\" x=\"0\" y=\"0\" width=\"14\" height=\"8\"/><text x=\"20\" y=\"8\">usage "
                 "(least to greatest per pixel)</text>"
                 "<path class=\"limit\" d=\"M220,4h26\"/><text x=\"252\" y=\"8\">limit</text>"
                 "<rect class=\"faultmark\" x=\"300\" y=\"0\" width=\"14\" height=\"8\"/><text x=\"320\" y=\"8\">"
                 "buckets with faults</text></g>\n",
                 kLeft, y);
}

void Writer::series(std::string& out, const Plot& plot, const std::vector<PixelColumn>& cols, bool faults) const {
  const double base = plot.y(std::max(plot.axis.bottom, 0.0));
  std::string area, band, limit, marks, dots;
  {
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
  {
    PathData l(limit);
    bool drawing = false;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const bool has = cols[i].has_data && cols[i].limit > 0;
      if (has && !drawing) l.move(column_x(i) - 0.5, plot.y(cols[i].limit));
      if (has) l.line(column_x(i) + 0.5, plot.y(cols[i].limit));
      drawing = has;
    }
  }
  for (std::size_t i = 0; faults && i < cols.size();) {
    if (cols[i].faults <= 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < cols.size() && cols[j + 1].faults > 0) ++j;
    fmt::format_to(std::back_inserter(marks), "M{},{}h{}V{}H{}Z", kLeft + static_cast<int>(i), plot.top, j - i + 1,
                   plot.bottom(), kLeft + static_cast<int>(i));
    i = j + 1;
  }
  const auto element = [&out](std::string_view cls, const std::string& d) {
    if (d.empty()) return;
    fmt::format_to(std::back_inserter(out), "<path class=\"{}\" d=\"{}\"/>\n", cls, d);
  };
  element("fault", marks);
  element("area", area);
  element("usage", band);
  element("dot", dots);
  element("limit", limit);
  if (!marks.empty()) {  // a solid bar under each fault, over everything else
    std::string bars;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].faults <= 0) continue;
      std::size_t j = i;
      while (j + 1 < cols.size() && cols[j + 1].faults > 0) ++j;
      fmt::format_to(std::back_inserter(bars), "M{},{}h{}v{}h-{}Z", kLeft + static_cast<int>(i),
                     plot.bottom() - kFaultMark, j - i + 1, kFaultMark, j - i + 1);
      i = j;
    }
    element("faultmark", bars);
  }
}

void Writer::panel(std::string& out, std::size_t index, const ChartPanel& p, const PixelColumns& s,
                   const TimeAxis& time) const {
  const SeriesExtent& e = s.extent();
  const Unit unit = p.figure->unit;
  Plot plot{static_cast<double>(kHeader + static_cast<int>(index) * kPanelHeight + kPanelLabel),
            value_axis(std::min(e.low, 0.0), std::max(e.high, e.limit) * kHeadroom, unit, kValueSteps)};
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

  fmt::format_to(std::back_inserter(out), "<text class=\"label\" x=\"{}\" y=\"{}\">", kLeft, plot.top - 6);
  append_xml_text(out, unit_caption(*p.figure));
  out += "</text>\n";
  if (e.buckets > 0) {
    std::string note = "peak " + figure_label(e.high, unit);
    if (e.limit > 0) note += ", limit " + figure_label(e.limit, unit);
    fmt::format_to(std::back_inserter(out), "<text class=\"note\" x=\"{}\" y=\"{}\">", kLeft + kPlotWidth,
                   plot.top - 6);
    append_xml_text(out, note);
    if (p.faults && e.faults != 0) {
      fmt::format_to(std::back_inserter(out), "<tspan class=\"faults\">, {} fault{}</tspan>", e.faults,
                     e.faults == 1 ? "" : "s");
    } else if (p.faults) {
      out += ", no faults";
    }
    out += "</text>\n";
  }
  fmt::format_to(std::back_inserter(out), "<rect class=\"plot\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n",
                 kLeft, plot.top, kPlotWidth, kPlotHeight);
  std::string grid;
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
  for (const auto& tick : time.ticks) {
    grid += 'M';
    append_tenths(grid, to_tenths(x_of(tick.instant)));
    grid += fmt::format(",{}v{}", plot.top, kPlotHeight);
  }
  if (!grid.empty()) fmt::format_to(std::back_inserter(out), "<path class=\"grid\" d=\"{}\"/>\n", grid);
  if (e.buckets == 0) {
    fmt::format_to(std::back_inserter(out), "<text class=\"none\" x=\"{}\" y=\"{}\">no data in this window</text>\n",
                   kLeft + kPlotWidth / 2, plot.top + kPlotHeight / 2);
  } else {
    series(out, plot, s.columns(), p.faults);
  }
  for (const auto& change : time.changes) {
    const std::int64_t x = to_tenths(x_of(change.instant));
    out += "<path class=\"dst\" d=\"M";
    append_tenths(out, x);
    fmt::format_to(std::back_inserter(out), ",{}v{}\"/>\n", plot.top, kPlotHeight);
    if (index == 0) {  // the new offset, once, at the top
      out += "<text class=\"dsttext\" x=\"";
      append_tenths(out, x + 30);
      fmt::format_to(std::back_inserter(out), "\" y=\"{}\">UTC", plot.top + 12);
      append_offset(out, change.offset);
      out += "</text>\n";
    }
  }
  out += "</g>\n";
}

void Writer::footer(std::string& out, const TimeAxis& time) const {
  const int y = kHeader + static_cast<int>(panels_) * kPanelHeight - kPanelGap + 14;
  for (const auto& tick : time.ticks) {
    const std::int64_t x = to_tenths(x_of(tick.instant));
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
  std::string caption = "local time, UTC";
  append_offset(caption, time.first_offset);
  for (std::size_t i = 0; i < time.changes.size() && i < 3; ++i) {
    caption += i == 0 ? "; " : ", ";
    caption += "UTC";
    append_offset(caption, time.changes[i].offset);
    caption += " from " + local_text(clock_, time.changes[i].instant);
  }
  if (time.changes.size() > 3) caption += ", \u2026";
  if (!time.changes.empty()) caption += " (dotted line)";
  fmt::format_to(std::back_inserter(out), "<text x=\"{}\" y=\"{}\">", kLeft, y + 32);
  append_xml_text(out, caption);
  out += "</text>\n";
}

}  // namespace

SvgChart::SvgChart(ChartFrame frame, std::vector<ChartPanel> panels)
    : frame_(std::move(frame)), panels_(std::move(panels)) {
  frame_.from = clamp_time(frame_.from);
  frame_.to = std::max(clamp_time(frame_.to), frame_.from);
  const std::int64_t width = std::clamp<std::int64_t>(frame_.bucket_width, 0, kFarTime);
  start_ = std::min(frame_.from, align_down(frame_.from, width));
  const std::int64_t last = align_down(frame_.to - 1, width);
  end_ = std::max({frame_.to, last + width, start_ + 1});
  series_.reserve(panels_.size());
  for (std::size_t i = 0; i < panels_.size(); ++i) series_.emplace_back(start_, end_, kPlotWidth);
}

std::string SvgChart::finish() const {
  const Writer w(frame_, start_, end_, panels_.size());
  const TimeAxis time = time_axis(start_, end_, kMaxTimeTicks, frame_.zone);
  std::string out;
  out.reserve(64 * 1024);
  w.open(out);
  for (std::size_t i = 0; i < panels_.size(); ++i) w.panel(out, i, panels_[i], series_[i], time);
  if (panels_.empty()) {
    fmt::format_to(std::back_inserter(out), "<text class=\"none\" x=\"{}\" y=\"{}\">no figure to draw</text>\n",
                   kWidth / 2, kHeader + 20);
  }
  w.footer(out, time);
  out += "</svg>\n";
  return out;
}

}  // namespace tessaro::report
