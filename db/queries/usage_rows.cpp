// UsageRowSink: column positions resolved once per result, then every row converted on arrival.
#include "db/queries/usage_rows.h"

#include <algorithm>
#include <cstdint>

#include "core/numbers.h"
#include "core/text.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

// Records reserved up front: untouched capacity costs no memory, and a list that never moves
// costs neither copies nor the page faults of the copies. A summary has a row per account, a
// history at most one per bucket of its window.
constexpr std::size_t kReservedAccounts = 1 << 16;
constexpr std::size_t kMostReservedBuckets = 1 << 18;

std::size_t reserved_rows(const QueryParams& p) {
  if (!p.id) return kReservedAccounts;
  if (p.to < p.from || p.time_unit <= 0) return 0;
  const std::uint64_t span = static_cast<std::uint64_t>(p.to) - static_cast<std::uint64_t>(p.from);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(span / static_cast<std::uint64_t>(p.time_unit) + 2, kMostReservedBuckets));
}

}  // namespace

std::size_t find_column(std::span<const std::string> names, std::string_view name) {
  std::size_t found = kMissingColumn;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (core::iequals_ascii(names[i], name)) found = i;  // a later duplicate wins, as in a map
  return found;
}

std::string_view value_at(std::span<const std::string_view> values, std::size_t column) {
  return column < values.size() ? values[column] : std::string_view{};
}

UsageRowSink::UsageRowSink(const QueryParams& params) : params_(params) { records_.reserve(reserved_rows(params)); }

void UsageRowSink::columns(std::span<const std::string> names) {
  key_ = find_column(names, params_.id ? "time_bucket" : "id");
  for (std::size_t i = 0; i < kAggregateAliases.size(); ++i) figures_[i] = find_column(names, kAggregateAliases[i]);
}

bool UsageRowSink::row(std::span<const std::string_view> values) {
  std::array<double, kAggregateCount> figures{};
  for (std::size_t i = 0; i < figures.size(); ++i)
    figures[i] = core::parse_f64(value_at(values, figures_[i])).value_or(0.0);
  const std::int64_t key = core::parse_i64(value_at(values, key_)).value_or(0);
  records_.push_back(make_usage_record(key, params_, figures));
  return true;
}

}  // namespace tessaro::db
