// Writers for generated sample rows: an SQLite file through the C API, or a PostgreSQL COPY /
// MySQL multi-row INSERT stream for the servers' own command-line clients.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sample_model.h"

namespace tessaro::tools {

/// The schema text cut into its statements: tables first, indexes after the data is in.
struct SchemaParts {
  std::vector<std::string> tables;
  std::vector<std::string> indexes;
};
SchemaParts split_schema(std::string_view text);

/// Fills a new SQLite file in one transaction with prepared statements, builds the indexes
/// after the rows, and moves the file into place only when everything succeeded.
class SqliteSampleWriter final : public RowSink {
 public:
  static std::expected<std::unique_ptr<SqliteSampleWriter>, std::string> create(const std::filesystem::path& path,
                                                                                std::string_view schema);
  ~SqliteSampleWriter() override;

  std::expected<void, std::string> begin_table(std::string_view table,
                                               std::span<const std::string_view> columns) override;
  std::expected<void, std::string> row(std::span<const Cell> cells) override;
  std::expected<void, std::string> end_table() override;
  std::expected<void, std::string> finish();

 private:
  SqliteSampleWriter(std::filesystem::path path, std::filesystem::path temp, SchemaParts schema);
  std::expected<void, std::string> exec(const std::string& sql);
  std::string error_text(std::string_view what) const;

  struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::filesystem::path path_;
  std::filesystem::path temp_;
  SchemaParts schema_;
  std::unique_ptr<sqlite3, DbClose> db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> insert_;
  bool finished_ = false;
};

enum class TextDialect { Postgres, Mysql };

/// Writes SQL for psql (COPY ... FROM STDIN blocks) or for the mariadb client (batched INSERTs),
/// all in one transaction, optionally with the schema around the data.
class TextSampleWriter final : public RowSink {
 public:
  TextSampleWriter(std::FILE* out, TextDialect dialect, std::string_view schema, bool with_schema);

  std::expected<void, std::string> begin_table(std::string_view table,
                                               std::span<const std::string_view> columns) override;
  std::expected<void, std::string> row(std::span<const Cell> cells) override;
  std::expected<void, std::string> end_table() override;
  /// Starts the transaction (and creates the tables); call before the first table.
  std::expected<void, std::string> start();
  /// Creates the indexes (when asked) and commits.
  std::expected<void, std::string> finish();

 private:
  void put_cell(const Cell& cell);
  std::expected<void, std::string> flush(bool force);

  std::FILE* out_;
  TextDialect dialect_;
  SchemaParts schema_;
  bool with_schema_;
  std::string buffer_;
  std::string insert_head_;
  std::size_t batch_rows_ = 0;
};

/// A text as a PostgreSQL COPY text-format field.
std::string copy_field(std::string_view text);
/// A text as a MySQL literal that means the same under every sql_mode.
std::string mysql_literal(std::string_view text);

}  // namespace tessaro::tools
