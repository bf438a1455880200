// UsageRowSink: turns the rows of a summary or history statement into UsageRecords as the backend
// reads them, so a long result is never held whole as text.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/database.h"
#include "db/queries/resources.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// A column's position among a result's names, without regard to case (a later duplicate wins);
/// kMissingColumn when absent.
inline constexpr std::size_t kMissingColumn = static_cast<std::size_t>(-1);
std::size_t find_column(std::span<const std::string> names, std::string_view name);
/// The value of a column, empty for a missing one.
std::string_view value_at(std::span<const std::string_view> values, std::size_t column);

class UsageRowSink final : public RowSink {
 public:
  /// Reserves room for the rows the statement can return (within a bound).
  explicit UsageRowSink(const QueryParams& params);

  /// Finds the key column (id, or time_bucket for a history) and every aggregate alias,
  /// without regard to case; a later duplicate wins.
  void columns(std::span<const std::string> names) override;
  /// Converts the row: missing or unreadable values read as 0.
  [[nodiscard]] bool row(std::span<const std::string_view> values) override;

  std::size_t row_count() const { return records_.size(); }
  std::vector<UsageRecord> take() { return std::move(records_); }

 private:
  const QueryParams& params_;
  // Column positions, past the row's end for a missing column (set by columns()).
  std::size_t key_ = 0;  // id (summary) or time_bucket (history)
  std::array<std::size_t, kAggregateCount> figures_{};
  std::vector<UsageRecord> records_;
};

}  // namespace tessaro::db
