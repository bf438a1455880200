// Finishing an account's compact sums, and the same sums as the general accumulator.
#include "db/queries/account_sums.h"

namespace tessaro::db {

InProcess<GroupFigures> AccountSums::finish(std::int64_t instants) const {
  GroupFigures g;
  std::uint64_t fault_total = 0;
  for (std::size_t r = 0; r < kResourceCount; ++r) {
    // The fault total adds every resource's sum in 64 bits; it must fit as each sum does.
    fault_total += faults_[r];
    if (fault_total > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(Fallback::SumOverflow);
    g.average[r] = static_cast<double>(static_cast<std::int64_t>(usage_[r])) / static_cast<double>(instants);
    g.maximum[r] = weight_ > 0 ? max_usage_[r] : 0;
    g.limit[r] = (zero_limits_ >> r) & 1 ? 0 : max_limit_[r];
    g.faults[r] = static_cast<std::int64_t>(faults_[r]);
  }
  g.any_faults = static_cast<std::int64_t>(fault_total);
  return g;
}

GroupAccumulator AccountSums::into_general() const {
  GroupAccumulator g;
  if (!rows_) return g;
  for (std::size_t r = 0; r < kResourceCount; ++r) {
    g.usage_[r] = CheckedSum::of_nonnegative(usage_[r]);
    g.faults_[r] = CheckedSum::of_nonnegative(faults_[r]);
    g.max_usage_[r] = max_usage_[r];
    g.max_limit_[r] = max_limit_[r];
    // Only whether the least limit is above 0 counts.
    g.min_limit_[r] = (zero_limits_ >> r) & 1 ? 0 : 1;
  }
  g.weight_ = CheckedSum::of_nonnegative(weight_);
  return g;
}

}  // namespace tessaro::db
