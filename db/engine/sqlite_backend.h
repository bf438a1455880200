// The SQLite backend: one connection to an existing database file with the per-connection pragmas,
// prepared statements and the SQLite value decoding.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/engine/database.h"

struct sqlite3;

namespace tessaro::db {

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
