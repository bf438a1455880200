// One account's summary figures accumulated from rows whose values are all at least 0: the
// compact form of GroupAccumulator for the rows every collector writes, a quarter smaller and
// without a magnitude beside each sum (for terms that are never negative the sum is the
// magnitude).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "db/queries/group_figures.h"

namespace tessaro::db {

class AccountSums {
 public:
  /// Whether add() takes the row: no value and no weight below 0. The others belong to a
  /// GroupAccumulator, merged in at the end (into_general).
  static bool takes(std::span<const std::int64_t, kRowValues> values, std::int64_t weight) {
    std::uint64_t bits = static_cast<std::uint64_t>(weight);
    for (const std::int64_t v : values) bits |= static_cast<std::uint64_t>(v);
    return (bits >> 63) == 0;
  }

  /// One row that takes() accepts, each usage multiplied by the weight. False when a product
  /// leaves 64 bits (the engine multiplies in floating point then). Each new sum is OR-ed into
  /// `high`: its top bit set means a sum passed 63 bits (Fallback::SumOverflow). Sums of terms
  /// below 2^63 that were below 2^63 before cannot wrap, so that bit is never missed.
  bool add(std::span<const std::int64_t, kRowValues> values, std::int64_t weight, std::uint64_t& high) {
    std::uint64_t seen = 0;
    for (std::size_t r = 0; r < kResourceCount; ++r) {
      const std::int64_t usage = values[3 * r];
      const std::int64_t limit = values[3 * r + 1];
      std::int64_t term = usage;
      if (weight != 1 && __builtin_mul_overflow(usage, weight, &term)) return false;
      usage_[r] += static_cast<std::uint64_t>(term);
      faults_[r] += static_cast<std::uint64_t>(values[3 * r + 2]);
      seen |= usage_[r] | faults_[r];
      max_usage_[r] = std::max(max_usage_[r], usage);
      max_limit_[r] = std::max(max_limit_[r], limit);
      zero_limits_ = static_cast<std::uint8_t>(zero_limits_ | static_cast<unsigned>(limit == 0) << r);
    }
    weight_ += static_cast<std::uint64_t>(weight);
    high |= seen | weight_;
    rows_ = true;
    return true;
  }

  /// Adds another account's sums of the same group, with the same bound on `high`.
  void merge(const AccountSums& other, std::uint64_t& high) {
    std::uint64_t seen = 0;
    for (std::size_t r = 0; r < kResourceCount; ++r) {
      usage_[r] += other.usage_[r];
      faults_[r] += other.faults_[r];
      seen |= usage_[r] | faults_[r];
      max_usage_[r] = std::max(max_usage_[r], other.max_usage_[r]);
      max_limit_[r] = std::max(max_limit_[r], other.max_limit_[r]);
    }
    weight_ += other.weight_;
    high |= seen | weight_;
    zero_limits_ = static_cast<std::uint8_t>(zero_limits_ | other.zero_limits_);
    rows_ = rows_ || other.rows_;
  }

  /// The figures, as GroupAccumulator::finish gives them for the same rows; the sums are below
  /// 2^63 (`high` kept its top bit clear).
  InProcess<GroupFigures> finish(std::int64_t instants) const;

  /// The same rows as a GroupAccumulator, to merge with one that holds the group's other rows.
  GroupAccumulator into_general() const;

 private:
  std::array<std::uint64_t, kResourceCount> usage_{};
  std::array<std::uint64_t, kResourceCount> faults_{};
  std::array<std::int64_t, kResourceCount> max_usage_{};  // 0 is below every value taken
  std::array<std::int64_t, kResourceCount> max_limit_{};
  std::uint64_t weight_ = 0;
  std::uint8_t zero_limits_ = 0;  // bit r: a limit of resource r was 0, so the group's is 0
  bool rows_ = false;
};

}  // namespace tessaro::db
