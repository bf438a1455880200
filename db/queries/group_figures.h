// The figures of one group (an account or a time bucket: every aggregate of the select list)
// aggregated in-process from integer rows, exactly as SQLite evaluates the report statements,
// with a guard for what it cannot match.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/numbers.h"
#include "db/queries/evaluation.h"
#include "db/queries/resources.h"

namespace tessaro::db {

inline constexpr std::size_t kResourceCount = kResources.size();
/// Values per scanned row: usage, limit and fault of each resource, in kResources order.
inline constexpr std::size_t kRowValues = 3 * kResourceCount;

/// A sum of 64-bit integers that also knows whether SQLite could have overflowed on the way:
/// SQLite adds in an order of its own and fails the statement ("integer overflow") the moment a
/// partial sum leaves the 64-bit range, so a sum counts as exact only when the sum of the
/// magnitudes fits, which no order of additions can leave.
class CheckedSum {
 public:
  void add(std::int64_t v) {
    sum_ = core::wrapping_add(sum_, v);
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // Saturates instead of wrapping, so a huge magnitude never comes back below the bound.
    const bool wrapped = __builtin_add_overflow(magnitude_, magnitude, &magnitude_);
    magnitude_ |= 0 - static_cast<std::uint64_t>(wrapped);
  }
  /// The sum, when no order of additions can overflow.
  std::optional<std::int64_t> exact() const {
    if (magnitude_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return sum_;
  }
  /// The sum of the terms' magnitudes, saturated at the largest 64-bit unsigned value.
  std::uint64_t magnitude() const { return magnitude_; }
  /// The sum of terms that added up to `sum` (wrapping) and whose magnitudes added up to
  /// `magnitude` (saturated): a sum kept up to date elsewhere as its terms come and go.
  static CheckedSum of(std::int64_t sum, std::uint64_t magnitude) {
    CheckedSum s;
    s.sum_ = sum;
    s.magnitude_ = magnitude;
    return s;
  }
  /// The sum of terms that are all at least 0 (so it is also their magnitude); one past 2^63 - 1
  /// stays past the bound.
  static CheckedSum of_nonnegative(std::uint64_t sum) { return of(static_cast<std::int64_t>(sum), sum); }
  /// Adds the terms of another sum: the same as adding each of them here.
  void merge(const CheckedSum& other) {
    sum_ = core::wrapping_add(sum_, other.sum_);
    const bool wrapped = __builtin_add_overflow(magnitude_, other.magnitude_, &magnitude_);
    magnitude_ |= 0 - static_cast<std::uint64_t>(wrapped);
  }

 private:
  std::int64_t sum_ = 0;
  std::uint64_t magnitude_ = 0;
};

/// The statements' figures of one group: averages are REAL, the others INTEGER.
struct GroupFigures {
  std::array<double, kResourceCount> average{};
  std::array<std::int64_t, kResourceCount> maximum{};
  std::array<std::int64_t, kResourceCount> limit{};
  std::array<std::int64_t, kResourceCount> faults{};
  std::int64_t any_faults = 0;

  /// The aggregates in select-list order, each as the report reads the database's value.
  std::array<double, kAggregateCount> as_read() const;
};

/// Accumulates one group's rows. `weighted` multiplies each usage by the row's weight before
/// summing (the summary's SUM(u * time)); the history sums the plain usage.
class GroupAccumulator {
 public:
  /// Per resource, the greatest usage and the least and greatest limit of a group's rows.
  struct Extremes {
    std::array<std::int64_t, kResourceCount> max_usage{};
    std::array<std::int64_t, kResourceCount> min_limit{};
    std::array<std::int64_t, kResourceCount> max_limit{};
  };

  GroupAccumulator() = default;
  /// The accumulator of rows (at least one) that gave these sums, extremes and weight: a group
  /// whose rows come and go, kept up to date elsewhere, is finished by the same rules.
  GroupAccumulator(const std::array<CheckedSum, kResourceCount>& usage,
                   const std::array<CheckedSum, kResourceCount>& faults, const Extremes& extremes, CheckedSum weight)
      : usage_(usage),
        faults_(faults),
        max_usage_(extremes.max_usage),
        min_limit_(extremes.min_limit),
        max_limit_(extremes.max_limit),
        weight_(weight) {}

  /// One row: kRowValues integers and the row's weight (1 for raw rows). False when the row
  /// makes a value the statements would compute differently: a usage times the weight past 64
  /// bits (Fallback::ProductOverflow).
  bool add(std::span<const std::int64_t, kRowValues> values, std::int64_t weight, bool weighted) {
    for (std::size_t r = 0; r < kResourceCount; ++r) {
      const std::int64_t usage = values[3 * r];
      const std::int64_t limit = values[3 * r + 1];
      std::int64_t term = usage;
      if (weighted && __builtin_mul_overflow(usage, weight, &term)) return false;
      usage_[r].add(term);
      faults_[r].add(values[3 * r + 2]);
      if (usage > max_usage_[r]) max_usage_[r] = usage;
      if (limit < min_limit_[r]) min_limit_[r] = limit;
      if (limit > max_limit_[r]) max_limit_[r] = limit;
    }
    weight_.add(weight);
    return true;
  }

  /// Adds another accumulator's rows of the same group: the same as adding each of them here,
  /// in any order (sums, magnitudes, maxima and minima do not depend on it).
  void merge(const GroupAccumulator& other) {
    for (std::size_t r = 0; r < kResourceCount; ++r) {
      usage_[r].merge(other.usage_[r]);
      faults_[r].merge(other.faults_[r]);
      max_usage_[r] = std::max(max_usage_[r], other.max_usage_[r]);
      min_limit_[r] = std::min(min_limit_[r], other.min_limit_[r]);
      max_limit_[r] = std::max(max_limit_[r], other.max_limit_[r]);
    }
    weight_.merge(other.weight_);
  }

  /// The figures with the averages divided by `instants` (at least 1); SumOverflow when a sum
  /// could have overflowed in the engine, which then fails the statement.
  InProcess<GroupFigures> finish(std::int64_t instants) const;

 private:
  friend class AccountSums;  // hands its rows over in this form
  std::array<CheckedSum, kResourceCount> usage_{};
  std::array<CheckedSum, kResourceCount> faults_{};
  std::array<std::int64_t, kResourceCount> max_usage_ = filled(INT64_MIN);
  std::array<std::int64_t, kResourceCount> min_limit_ = filled(INT64_MAX);
  std::array<std::int64_t, kResourceCount> max_limit_ = filled(INT64_MIN);
  CheckedSum weight_;

  static constexpr std::array<std::int64_t, kResourceCount> filled(std::int64_t v) {
    std::array<std::int64_t, kResourceCount> a{};
    a.fill(v);
    return a;
  }
};

/// A number the engine returned: INTEGER or REAL.
struct SqlNumber {
  bool real = false;
  std::int64_t integer = 0;
  double value = 0;  // when real
};

/// SQLite's ordering of a value against a number: exact across INTEGER and REAL (an integer is
/// never rounded to a double first). Negative, zero or positive.
int compare_number(std::int64_t a, const SqlNumber& b);
int compare_number(double a, const SqlNumber& b);

}  // namespace tessaro::db
