// Layout: a header (title, window, legend), the panels one above the other (chart_panel), the
// time labels and the zone's caption under the last one.
#include "report/svg/svg_chart.h"

#include <fmt/format.h>

#include <algorithm>

#include "report/svg/chart_axes.h"
#include "report/svg/chart_layout.h"
#include "report/svg/chart_panel.h"
#include "report/svg/time_axis.h"
#include "report/svg/xml_text.h"

namespace tessaro::report {
namespace {

using chart::append_panel;
using chart::append_time_labels;
using chart::kFooter;
using chart::kHeader;
using chart::kLeft;
using chart::kPanelGap;
using chart::kPanelHeight;
using chart::kPlotWidth;
using chart::kWidth;
using chart::TimeScale;

constexpr std::size_t kMaxTimeTicks = 8;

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

std::string local_text(const LocalClock& clock, std::int64_t instant) {
  std::string s;
  append_local_time(s, clock.at(instant));
  return s;
}

// The page around the panels: header, legend and footer.
class Writer {
 public:
  Writer(const ChartFrame& frame, TimeScale scale, std::size_t panels)
      : frame_(frame), clock_(frame.zone), scale_(scale), panels_(panels) {}

  int height() const { return kHeader + static_cast<int>(panels_) * kPanelHeight + kFooter; }

  void open(std::string& out) const;
  void footer(std::string& out, const TimeAxis& time) const;

 private:
  std::string title() const;
  void legend(std::string& out) const;

  const ChartFrame& frame_;
  LocalClock clock_;
  TimeScale scale_;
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
                 kWidth, h, frame_.account, frame_.from, frame_.to, frame_.bucket_width, scale_.start, scale_.end);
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

void Writer::footer(std::string& out, const TimeAxis& time) const {
  const int y = kHeader + static_cast<int>(panels_) * kPanelHeight - kPanelGap + 14;
  append_time_labels(out, y, time, scale_);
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
  const TimeScale scale{start_, end_};
  const Writer w(frame_, scale, panels_.size());
  const TimeAxis time = time_axis(start_, end_, kMaxTimeTicks, frame_.zone);
  std::string out;
  out.reserve(64 * 1024);
  w.open(out);
  for (std::size_t i = 0; i < panels_.size(); ++i) append_panel(out, i, panels_[i], series_[i], time, scale);
  if (panels_.empty()) {
    fmt::format_to(std::back_inserter(out), "<text class=\"none\" x=\"{}\" y=\"{}\">no figure to draw</text>\n",
                   kWidth / 2, kHeader + 20);
  }
  w.footer(out, time);
  out += "</svg>\n";
  return out;
}

}  // namespace tessaro::report
