// A series drawn on a given number of pixel columns: each column keeps the least and the greatest
// usage, the greatest limit and the fault count of the buckets that fall into it, so that a long
// history costs one column per pixel while its peaks, dips and faults all survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessaro::report {

struct PixelColumn {
  bool has_data = false;
  double low = std::numeric_limits<double>::infinity();    // least usage
  double high = -std::numeric_limits<double>::infinity();  // greatest usage
  double limit = 0;                                        // greatest limit; 0: unlimited
  std::int64_t faults = 0;
};

/// The exact figures of the whole series, as the data hold them.
struct SeriesExtent {
  std::size_t buckets = 0;
  double low = 0;  // least and greatest usage (0 and 0 without buckets)
  double high = 0;
  double limit = 0;         // greatest limit
  std::int64_t faults = 0;  // their sum, saturating
};

class PixelColumns {
 public:
  /// `columns` pixel columns spread evenly over [start, end).
  PixelColumns(std::int64_t start, std::int64_t end, std::size_t columns);

  /// A bucket [from, to) goes into every column it overlaps (at least one; the ends of the range
  /// take what lies beyond them). Figures that are not finite are taken as 0.
  void add(std::int64_t from, std::int64_t to, double usage, double limit, std::int64_t faults);

  const std::vector<PixelColumn>& columns() const { return columns_; }
  const SeriesExtent& extent() const { return extent_; }

  /// The column of an instant, clamped to the range.
  std::size_t column_of(std::int64_t instant) const;

 private:
  std::int64_t start_;
  double per_second_;  // columns per second
  std::vector<PixelColumn> columns_;
  SeriesExtent extent_;
};

}  // namespace tessaro::report
