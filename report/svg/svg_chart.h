// An SVG chart of one account's history: one panel per figure, one above the other on a shared
// time axis, each with the usage (the least and greatest value of every pixel column, so peaks
// and dips survive any length of history), the limit as a line and the buckets with faults
// marked. Self-contained (no script, no external font, image or link); text from outside can only
// ever be character data. The figures each panel was drawn from are repeated in inert data-*
// attributes for programs that check the chart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/figure_units.h"
#include "report/local_time.h"
#include "report/svg/pixel_columns.h"

namespace tessaro::report {

struct ChartFrame {
  std::int64_t account = 0;
  std::string account_name;  // empty or "N/A" when unknown
  std::string server_id;
  std::int64_t from = 0;  // the window, `to` exclusive
  std::int64_t to = 0;
  std::int64_t bucket_width = 0;
  ZoneLookup zone;  // local time; none: UTC
};

struct ChartPanel {
  const FigureUnit* figure = nullptr;  // title, unit and the data-figure name
  bool faults = false;                 // the panel marks fault counts
};

class SvgChart {
 public:
  SvgChart(ChartFrame frame, std::vector<ChartPanel> panels);

  /// One bucket's figures in one panel.
  void add(std::size_t panel, std::int64_t from, std::int64_t to, double usage, double limit, std::int64_t faults) {
    series_[panel].add(from, to, usage, limit, faults);
  }

  /// The whole document, ending in a line feed.
  std::string finish() const;

  /// The time span the axis covers: the window widened to whole buckets.
  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }

 private:
  ChartFrame frame_;
  std::vector<ChartPanel> panels_;
  std::int64_t start_;
  std::int64_t end_;
  std::vector<PixelColumns> series_;
};

}  // namespace tessaro::report
