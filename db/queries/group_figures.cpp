// Finishing a group's figures and SQLite's exact comparison of INTEGER and REAL numbers.
#include "db/queries/group_figures.h"

namespace tessaro::db {
namespace {

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::array<double, kAggregateCount> GroupFigures::as_read() const {
  std::array<double, kAggregateCount> out{};
  std::size_t i = 0;
  for (std::size_t r = 0; r < kResourceCount; ++r) {
    out[i++] = average[r];
    out[i++] = static_cast<double>(maximum[r]);
    out[i++] = static_cast<double>(limit[r]);
    out[i++] = static_cast<double>(faults[r]);
  }
  out[i] = static_cast<double>(any_faults);
  return out;
}

InProcess<GroupFigures> GroupAccumulator::finish(std::int64_t instants) const {
  const auto weight = weight_.exact();
  if (!weight) return std::unexpected(Fallback::SumOverflow);
  GroupFigures g;
  // The fault total adds every resource's sum with 64-bit additions; within this bound none
  // overflows.
  std::uint64_t fault_magnitude = 0;
  for (std::size_t r = 0; r < kResourceCount; ++r) {
    const auto usage = usage_[r].exact();
    const auto faults = faults_[r].exact();
    if (!usage || !faults) return std::unexpected(Fallback::SumOverflow);
    if (__builtin_add_overflow(fault_magnitude, faults_[r].magnitude(), &fault_magnitude))
      return std::unexpected(Fallback::SumOverflow);
    // CAST(SUM(...) AS REAL) / instants: the integer sum made a double, divided in doubles.
    g.average[r] = static_cast<double>(*usage) / static_cast<double>(instants);
    g.maximum[r] = *weight > 0 ? max_usage_[r] : 0;
    g.limit[r] = min_limit_[r] > 0 ? max_limit_[r] : 0;
    g.faults[r] = *faults;
  }
  if (fault_magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(Fallback::SumOverflow);
  for (const std::int64_t f : g.faults) g.any_faults += f;  // within the bound just checked
  return g;
}

// SQLite compares an INTEGER with a REAL in a long double, which holds every 64-bit integer and
// every double exactly; so does this.
int compare_number(std::int64_t a, const SqlNumber& b) {
  if (!b.real) return three_way(a, b.integer);
  return three_way(static_cast<long double>(a), static_cast<long double>(b.value));
}

int compare_number(double a, const SqlNumber& b) {
  if (b.real) return three_way(a, b.value);
  return three_way(static_cast<long double>(a), static_cast<long double>(b.integer));
}

}  // namespace tessaro::db
