// StatsDb: one open connection to the statistics database behind a small backend interface, and
// fetch_rows, which runs one prepared statement and returns every value as text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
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

/// Receives the rows of one result as the backend reads them, every value already in its text
/// form, so that a large result is converted as it arrives instead of being held whole first.
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// The result's column names, once, before its first row (also when a query finds no rows).
  virtual void columns(std::span<const std::string> names) = 0;
  /// One row: a value text per column, valid only during the call. False when the sink cannot
  /// take the row: the statement then fails with kResultTooLarge once its rows are read.
  [[nodiscard]] virtual bool row(std::span<const std::string_view> values) = 0;
};

/// One connection of one backend. Errors are the client's texts.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) = 0;
  /// Runs one statement and hands its rows to sink as they arrive. On failure the sink may have
  /// seen part of the rows; the caller discards them. By default the rows come from query().
  virtual std::expected<void, std::string> query_rows(std::string_view sql, std::span<const SqlParam> params,
                                                      RowSink& sink) {
    auto rows = query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    sink.columns(rows->columns());
    std::vector<std::string_view> values(rows->column_count());
    for (std::size_t r = 0; r < rows->row_count(); ++r) {
      for (std::size_t c = 0; c < values.size(); ++c) values[c] = rows->value(r, c);
      if (!sink.row(values)) return std::unexpected(std::string(kResultTooLarge));
    }
    return {};
  }
};

/// Collects a result into a ResultSet: what query() returns for a backend that streams its rows.
class ResultSetSink final : public RowSink {
 public:
  void columns(std::span<const std::string> names) override {
    result_ = ResultSet(std::vector<std::string>(names.begin(), names.end()));
  }
  [[nodiscard]] bool row(std::span<const std::string_view> values) override {
    for (const std::string_view v : values)
      if (!result_.push_value(v)) return false;
    return true;
  }
  ResultSet take() { return std::move(result_); }

 private:
  ResultSet result_;
};

/// query() of a backend that implements query_rows().
inline std::expected<ResultSet, std::string> collect_rows(Backend& backend, std::string_view sql,
                                                          std::span<const SqlParam> params) {
  ResultSetSink sink;
  if (auto done = backend.query_rows(sql, params, sink); !done) return std::unexpected(std::move(done.error()));
  return sink.take();
}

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

/// Runs one prepared statement like fetch_rows, handing each row to sink as it arrives instead
/// of collecting them. On failure the sink may have seen part of the rows.
core::Result<void> stream_rows(StatsDb& db, std::string_view sql, std::span<const SqlParam> params, RowSink& sink);

}  // namespace tessaro::db
