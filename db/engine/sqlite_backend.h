// The SQLite backend: one connection to an existing database file with the per-connection pragmas,
// prepared statements and the SQLite value decoding, plus typed row scans for in-process work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/engine/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro::db {

/// One row of a scan, read by storage class without a text round trip; valid only while the
/// visitor runs.
class SqliteRow {
 public:
  enum class Kind { Integer, Real, Text, Blob, Null };

  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}
  Kind kind(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  /// The bytes of a TEXT value (empty for the other classes).
  std::string_view text(int column) const;
  /// Columns first .. first + out.size() - 1 into out; false as soon as one of them is not an
  /// INTEGER (NULL, REAL, TEXT or BLOB), with out then only partly filled.
  bool integers(int first, std::span<std::int64_t> out) const;

 private:
  sqlite3_stmt* statement_;
};

/// Receives the rows of a scan in order; returning false ends the scan early.
class RowVisitor {
 public:
  virtual bool row(const SqliteRow& row) = 0;

 protected:
  ~RowVisitor() = default;
};

class SqliteBackend final : public Backend {
 public:
  /// Opens an existing file read-write (SQLite falls back to read-only access by itself), never
  /// creating it, then applies the connection's pragmas. Nothing writes the file: a rollback
  /// journal database stays byte for byte the same and a WAL database stays in WAL mode. The
  /// error is SQLite's text.
  static std::expected<std::unique_ptr<SqliteBackend>, std::string> open(const std::filesystem::path& file);

  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;
  ~SqliteBackend() override;

  std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) override;
  /// Runs one statement and hands each row to visitor, without building a result. The error is
  /// SQLite's text.
  std::expected<void, std::string> scan(std::string_view sql, std::span<const SqlParam> params, RowVisitor& visitor);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  using Handle = std::unique_ptr<sqlite3, Closer>;

  explicit SqliteBackend(Handle db) : db_(std::move(db)) {}
  void apply_pragmas();

  Handle db_;
};

}  // namespace tessaro::db
