// Test helper: a real SQLite statistics file in a private temporary directory, made from the
// shared fixture schema, opened through the program's own open_database.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "db/engine/database.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/usage.h"
#include "tools/sample_model.h"
#include "tools/sample_sinks.h"

namespace tessaro::db::testing {

/// A report's inputs for the window [from, to) of server "srv", the fixtures' server id.
inline QueryParams window_params(std::int64_t from, std::int64_t to) {
  QueryParams p;
  p.server_id = "srv";
  p.from = from;
  p.to = to;
  return p;
}

class TempStatsFile {
 public:
  TempStatsFile() : TempStatsFile(fixture_schema()) {}
  /// A file made from another schema (the collector's own tables may declare fewer constraints).
  explicit TempStatsFile(const std::string& schema) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaro-queries-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    file_ = dir_ / "stats.db";
    exec(schema);
  }

  /// The shared fixture schema of the source tree.
  static std::string fixture_schema() {
    std::ifstream in(std::filesystem::path(TESSARO_SOURCE_DIR) / "tests/fixtures/schema.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    if (schema.str().empty()) throw std::runtime_error("fixture schema not found");
    return schema.str();
  }
  TempStatsFile(const TempStatsFile&) = delete;
  TempStatsFile& operator=(const TempStatsFile&) = delete;
  ~TempStatsFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  /// Runs SQL on a separate connection; any failure fails the test that called it.
  void exec(const std::string& sql) const {
    sqlite3* raw = nullptr;
    const int open_rc = sqlite3_open(file_.c_str(), &raw);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    ASSERT_EQ(open_rc, SQLITE_OK);
    char* error = nullptr;
    // One transaction: a commit per insert would make every fixture cost many disk syncs.
    const std::string batch = "BEGIN;\n" + sql + "\nCOMMIT;";
    const int rc = sqlite3_exec(db.get(), batch.c_str(), nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << text << "\n" << sql;
  }

  const std::filesystem::path& path() const { return file_; }

  StatsDb open() const {
    core::StatsConfig config = core::default_config();
    config.sqlite_db_path = file_;
    auto db = open_database(config);
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

/// Generates the rows of each server (its id and seed, the other options as given) into a file of
/// its own, then copies them into `target`.
inline void load_generated(const TempStatsFile& target,
                           const std::vector<std::pair<std::string, std::uint64_t>>& servers,
                           tools::SampleOptions options) {
  for (const auto& [server, seed] : servers) {
    options.server_id = server;
    options.seed = seed;
    ASSERT_TRUE(tools::check_options(options).has_value());
    const auto part = target.path().parent_path() / ("part-" + std::to_string(seed) + ".db");
    auto writer = tools::SqliteSampleWriter::create(part, TempStatsFile::fixture_schema());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(tools::generate_sample(options, **writer).has_value());
    ASSERT_TRUE((*writer)->finish().has_value());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(target.path().c_str(), &raw), SQLITE_OK);
    const std::string copy = "ATTACH '" + part.string() +
                             "' AS part; BEGIN;"
                             "INSERT INTO qex_stats2_history SELECT * FROM part.qex_stats2_history;"
                             "INSERT INTO qex_stats2_history_x60 SELECT * FROM part.qex_stats2_history_x60;"
                             "COMMIT; DETACH part;";
    const int rc = sqlite3_exec(raw, copy.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);
  }
}

/// Reports on SQLite computed by the report statements instead of in-process.
inline constexpr Evaluation kByStatements{SqliteEvaluation::Statements};

/// history_show through the report statements.
inline core::Result<std::vector<UsageRecord>> statements_history_show(StatsDb& db, const QueryParams& params) {
  return history_show(db, params, kByStatements);
}

/// The SQLite connection behind a test file's database.
inline SqliteBackend& sqlite_of(StatsDb& db) { return dynamic_cast<SqliteBackend&>(db.backend()); }

/// Byte for byte: every key and figure with the same bits (so 0.0 differs from -0.0).
inline bool identical(const std::vector<UsageRecord>& a, const std::vector<UsageRecord>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(UsageRecord)) == 0);
}

}  // namespace tessaro::db::testing
