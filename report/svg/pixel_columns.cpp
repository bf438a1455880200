// Min/max downsampling: every bucket lands in the columns its time span covers.
#include "report/svg/pixel_columns.h"

#include <algorithm>
#include <cmath>

namespace tessaro::report {
namespace {

double finite(double v) { return std::isfinite(v) ? v : 0.0; }

void add_saturating(std::int64_t& sum, std::int64_t n) {
  if (__builtin_add_overflow(sum, n, &sum))
    sum = n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

PixelColumns::PixelColumns(std::int64_t start, std::int64_t end, std::size_t columns)
    : start_(start), columns_(std::max<std::size_t>(columns, 1)) {
  const double length = std::max(static_cast<double>(end) - static_cast<double>(start), 1.0);
  per_second_ = static_cast<double>(columns_.size()) / length;
}

std::size_t PixelColumns::column_of(std::int64_t instant) const {
  const double x = (static_cast<double>(instant) - static_cast<double>(start_)) * per_second_;
  if (!(x > 0)) return 0;
  return std::min(static_cast<std::size_t>(x), columns_.size() - 1);
}

void PixelColumns::add(std::int64_t from, std::int64_t to, double usage, double limit, std::int64_t faults) {
  usage = finite(usage);
  limit = finite(limit);
  const std::size_t first = column_of(from);
  // The last column the bucket reaches into: the one holding its last second.
  const std::size_t last = std::max(first, to > from ? column_of(to - 1) : first);
  for (std::size_t i = first; i <= last; ++i) {
    PixelColumn& c = columns_[i];
    c.has_data = true;
    c.low = std::min(c.low, usage);
    c.high = std::max(c.high, usage);
    c.limit = std::max(c.limit, limit);
    add_saturating(c.faults, faults);
  }
  SeriesExtent& e = extent_;
  e.low = e.buckets == 0 ? usage : std::min(e.low, usage);
  e.high = e.buckets == 0 ? usage : std::max(e.high, usage);
  e.limit = std::max(e.limit, limit);
  add_saturating(e.faults, faults);
  ++e.buckets;
}

}  // namespace tessaro::report
