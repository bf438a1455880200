// Tests of open_database, module loading and fetch_rows.
#include "db/engine/database.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "db/engine/backend_module.h"
#include "db/engine/module_loader.h"
#include "db/engine/testing/engine_test_support.h"

namespace tessaro::db {
namespace {

namespace fs = std::filesystem;
using core::DbType;

core::StatsConfig sqlite_config(const fs::path& file) {
  core::StatsConfig config;
  config.sqlite_db_path = file;
  return config;
}

core::StatsConfig server_config(DbType type, std::string connect_string = "localhost/qexstats2") {
  core::StatsConfig config;
  config.db_type = type;
  config.connect_string = std::move(connect_string);
  return config;
}

TEST(ResultSet, KeepsEveryCellOfEveryRowInOrder) {
  EXPECT_EQ(ResultSet().row_count(), 0u);
  EXPECT_TRUE(ResultSet().empty());

  ResultSet rows({"a", "b", "c"});
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.row_count(), 0u);
  const std::string long_text(100000, 'z');
  const std::vector<std::string> cells{"1", "", "NULL", long_text, "x y", "", "", "-7", "2.5"};
  rows.reserve_rows(1);  // fewer than pushed: growing past it must keep the earlier cells
  for (const std::string& cell : cells) ASSERT_TRUE(rows.push_value(cell));
  ASSERT_TRUE(rows.append_value([](std::string& out) { out += "written"; }));
  ASSERT_TRUE(rows.append_value([](std::string&) {}));
  ASSERT_TRUE(rows.push_value("last"));
  EXPECT_FALSE(rows.empty());
  ASSERT_EQ(rows.row_count(), 4u);
  EXPECT_EQ(rows.column_count(), 3u);
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(rows.value(i / 3, i % 3), cells[i]) << i;
  EXPECT_EQ(rows.value(3, 0), "written");
  EXPECT_EQ(rows.value(3, 1), "");
  EXPECT_EQ(rows.value(3, 2), "last");

  ResultSet moved = std::move(rows);
  EXPECT_EQ(moved.value(1, 0), long_text);
  EXPECT_EQ(moved.value(3, 2), "last");
}

TEST(ResultSet, RefusesTextPastItsLimitAndKeepsWhatItHas) {
  ResultSet rows({"v"}, 8);
  ASSERT_TRUE(rows.push_value("12345"));
  EXPECT_FALSE(rows.push_value("678901"));
  EXPECT_FALSE(rows.append_value([](std::string& out) { out += "6789"; }));
  EXPECT_EQ(rows.row_count(), 1u);
  // The refused texts left nothing behind: exactly the three bytes up to the limit still fit.
  ASSERT_TRUE(rows.append_value([](std::string& out) { out += "678"; }));
  ASSERT_TRUE(rows.push_value(""));
  EXPECT_FALSE(rows.push_value("9"));
  ASSERT_EQ(rows.row_count(), 3u);
  EXPECT_EQ(rows.value(0, 0), "12345");
  EXPECT_EQ(rows.value(1, 0), "678");
  EXPECT_EQ(rows.value(2, 0), "");
}

TEST(OpenDatabase, OpensAnSqliteFileAndFetchesRows) {
  testing::TempDir dir;
  testing::write_sqlite(dir / "s.db", "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2.5), ('x');");
  auto db = open_database(sqlite_config(dir / "s.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(db->type(), DbType::Sqlite);
  const SqlParam params[] = {std::int64_t{1}};
  auto rows = fetch_rows(*db, "SELECT v FROM t WHERE rowid > ? ORDER BY rowid", params);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->row_count(), 2u);
  EXPECT_EQ(rows->value(0, 0), "2.5");
  EXPECT_EQ(rows->value(1, 0), "x");
}

TEST(OpenDatabase, AMissingSqliteFileIsAConnectErrorAndIsNotCreated) {
  testing::TempDir dir;
  auto db = open_database(sqlite_config(dir / "absent.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message, "Failed to connect to database");
  EXPECT_EQ(db.error().cause,
            (dir / "absent.db").string() + ": unable to open database file (No such file or directory)");
  EXPECT_FALSE(fs::exists(dir / "absent.db"));
}

TEST(FetchRows, AFailedStatementIsADatabaseErrorWithADebugRecord) {
  testing::TempDir dir;
  testing::write_sqlite(dir / "s.db", "CREATE TABLE t(v);");
  auto db = open_database(sqlite_config(dir / "s.db"));
  ASSERT_TRUE(db.has_value());
  testing::DiagCapture capture;
  auto rows = fetch_rows(*db, "SELECT * FROM nope", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), core::ErrorKind::Database);
  EXPECT_EQ(rows.error().message(), "Database error: no such table: nope");
  EXPECT_EQ(capture.records(),
            (std::vector<testing::DiagRecord>{
                {core::DiagLevel::Debug, "SQL query failed: no such table: nope: SELECT * FROM nope"}}));
}

// A module directory under test control: empty, or holding chosen files under the module names.
class ModuleLoadingTest : public ::testing::Test {
 protected:
  core::RunError open_error(const core::StatsConfig& config) {
    auto db = open_database_with_modules(config, dir_.path());
    if (db.has_value()) {
      ADD_FAILURE() << "opened unexpectedly";
      return core::RunError::plain("");
    }
    EXPECT_EQ(db.error().message, "Failed to connect to database");
    return db.error();
  }

  testing::TempDir dir_;
};

TEST_F(ModuleLoadingTest, AMissingModuleIsAConnectError) {
  for (DbType type : {DbType::Mysql, DbType::Postgres}) {
    const std::string cause = open_error(server_config(type)).cause.value_or("");
    EXPECT_TRUE(cause.starts_with("Cannot load backend module: ")) << cause;
    EXPECT_NE(cause.find((dir_ / module_file_name(type)).string()), std::string::npos) << cause;
  }
}

TEST_F(ModuleLoadingTest, ABrokenModuleIsAConnectError) {
  std::ofstream(dir_ / module_file_name(DbType::Mysql)) << "not a shared object";
  const std::string cause = open_error(server_config(DbType::Mysql)).cause.value_or("");
  EXPECT_TRUE(cause.starts_with("Cannot load backend module: ")) << cause;

  // A real shared object without the entry point.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
  fs::copy_file(info.dli_fname, dir_ / module_file_name(DbType::Postgres));
  const std::string no_entry = open_error(server_config(DbType::Postgres)).cause.value_or("");
  EXPECT_EQ(no_entry, "Backend module " + (dir_ / module_file_name(DbType::Postgres)).string() +
                          " has no entry point " + kModuleEntryPoint);
}

TEST_F(ModuleLoadingTest, OpensThroughAModuleAndKeepsItLoaded) {
  fs::copy_file(fs::path(TESSARO_TEST_MODULE_DIR) / module_file_name(DbType::Mysql),
                dir_ / module_file_name(DbType::Mysql));
  auto db = open_database_with_modules(server_config(DbType::Mysql), dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().cause.value_or("");
  EXPECT_EQ(db->type(), DbType::Mysql);
  StatsDb moved = std::move(*db);  // the module must stay mapped through moves
  const SqlParam params[] = {std::string("a"), SqlNull{}};
  auto rows = fetch_rows(moved, "SELECT ?, ?", params);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->value(0, 0), "SELECT ?, ?");
  EXPECT_EQ(rows->value(0, 1), "2");

  testing::DiagCapture capture;
  auto failed = fetch_rows(moved, "fail", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Database error: echo failure");
  auto thrown = fetch_rows(moved, "throw", {});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "Database error: echo exception");
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST_F(ModuleLoadingTest, ModuleFailuresAreMaskedConnectErrors) {
  fs::copy_file(fs::path(TESSARO_TEST_MODULE_DIR) / module_file_name(DbType::Mysql),
                dir_ / module_file_name(DbType::Mysql));
  const std::pair<const char*, const char*> cases[] = {
      {"refuse", "Access denied for mysql://admin:***@db.example/stats"},
      {"throw", "failed at postgres://admin:***@db.example/stats"},
  };
  for (const auto& [connect_string, cause] : cases) {
    EXPECT_EQ(open_error(server_config(DbType::Mysql, connect_string)).cause, cause);
  }
  const std::string silent = open_error(server_config(DbType::Mysql, "silent")).cause.value_or("");
  EXPECT_TRUE(silent.ends_with("returned no connection")) << silent;
}

TEST(ModuleDirectory, IsFixedRelativeToTheExecutable) {
  auto directory = module_directory();
  ASSERT_TRUE(directory.has_value()) << directory.error();
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(*directory, (exe.parent_path() / TESSARO_MODULE_RELDIR).lexically_normal());
}

}  // namespace
}  // namespace tessaro::db
