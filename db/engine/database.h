// StatsDb: one open connection to the statistics database behind a small backend interface, and
// fetch_rows, which runs one prepared statement and returns every value as text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace tessaro::db {

using core::DbType;

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};
/// A bound value: Int, Float, Text or Null, in that order.
using SqlParam = std::variant<std::int64_t, double, std::string, SqlNull>;

/// All rows of one result. Column names are stored once; each row holds one value text per
/// column ("NULL" for SQL NULL and for values no reading accepts). The texts of all cells lie end
/// to end in one buffer with one end offset per cell: a large result then grows two arrays
/// instead of allocating one string per cell.
class ResultSet {
 public:
  /// The most value text one result can hold: cell ends are 32-bit offsets.
  static constexpr std::size_t kMaxTextBytes = std::numeric_limits<std::uint32_t>::max();

  ResultSet() = default;
  /// max_text_bytes lowers the text limit (kept at most kMaxTextBytes).
  explicit ResultSet(std::vector<std::string> columns, std::size_t max_text_bytes = kMaxTextBytes)
      : columns_(std::move(columns)), max_text_bytes_(std::min(max_text_bytes, kMaxTextBytes)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t column_count() const { return columns_.size(); }
  std::size_t row_count() const { return columns_.empty() ? 0 : ends_.size() / columns_.size(); }
  bool empty() const { return ends_.empty(); }
  /// Valid while the result lives and nothing is appended.
  std::string_view value(std::size_t row, std::size_t column) const {
    const std::size_t cell = row * columns_.size() + column;
    const std::size_t begin = cell == 0 ? 0 : ends_[cell - 1];
    return std::string_view(text_.data() + begin, ends_[cell] - begin);
  }
  /// Appends one value; a row is complete after column_count() values. False, with nothing
  /// appended, when the result would pass its text limit.
  [[nodiscard]] bool push_value(std::string_view value) {
    if (value.size() > max_text_bytes_ - text_.size()) return false;
    text_.append(value);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    return true;
  }
  /// Appends one value that write(std::string&) appends straight to the text buffer; false, with
  /// nothing appended, when the result would pass its text limit.
  template <class Write>
  [[nodiscard]] bool append_value(Write&& write) {
    const std::size_t begin = text_.size();
    std::forward<Write>(write)(text_);
    if (text_.size() > max_text_bytes_) {
      text_.resize(begin);
      return false;
    }
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    return true;
  }
  void reserve_rows(std::size_t rows) { ends_.reserve(rows * columns_.size()); }

 private:
  std::vector<std::string> columns_;
  std::string text_;
  std::vector<std::uint32_t> ends_;  // ends_[i]: end of cell i in text_; cell i starts where i - 1 ends
  std::size_t max_text_bytes_ = kMaxTextBytes;
};

/// The client error text of a result that passes ResultSet's text limit.
inline constexpr std::string_view kResultTooLarge = "result too large";

/// One connection of one backend. Errors are the client's texts.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) = 0;
};

class StatsDb {
 public:
  StatsDb(DbType type, std::unique_ptr<Backend> backend, std::shared_ptr<void> module = {});
  StatsDb(StatsDb&&) noexcept;
  StatsDb& operator=(StatsDb&&) noexcept;
  ~StatsDb();

  DbType type() const { return type_; }
  Backend& backend() { return *backend_; }

 private:
  DbType type_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<void> module_;  // keeps a loaded backend module mapped while backend_ lives
};

/// Opens the backend that config.db_type names. The error is the run error
/// "Failed to connect to database" over the masked Database error.
core::RunResult<StatsDb> open_database(const core::StatsConfig& config);

/// Runs one prepared statement with its parameters bound in order and fetches every row.
core::Result<ResultSet> fetch_rows(StatsDb& db, std::string_view sql, std::span<const SqlParam> params);

}  // namespace tessaro::db
