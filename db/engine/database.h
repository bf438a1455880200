// StatsDb: one open connection to the statistics database behind a small backend interface, and
// fetch_rows, which runs one prepared statement and returns every value as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
/// column ("NULL" for SQL NULL and for values no reading accepts).
class ResultSet {
 public:
  ResultSet() = default;
  explicit ResultSet(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t column_count() const { return columns_.size(); }
  std::size_t row_count() const { return columns_.empty() ? 0 : values_.size() / columns_.size(); }
  bool empty() const { return values_.empty(); }
  const std::string& value(std::size_t row, std::size_t column) const {
    return values_[row * columns_.size() + column];
  }
  /// Appends one value; a row is complete after column_count() values.
  void push_value(std::string value) { values_.push_back(std::move(value)); }
  void reserve_rows(std::size_t rows) { values_.reserve(rows * columns_.size()); }

 private:
  std::vector<std::string> columns_;
  std::vector<std::string> values_;
};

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
