// The open plan of an SQLite file from its header and companions, and the causes of its faults.
#include "db/engine/sqlite_open_plan.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "db/engine/testing/engine_test_support.h"

namespace tessaro::db {
namespace {

namespace fs = std::filesystem;

TEST(SqliteOpenPlan, TheHeaderDecides) {
  testing::TempDir dir;
  const fs::path file = dir / "s.db";
  testing::write_sqlite(file, "CREATE TABLE t(v);");
  EXPECT_EQ(plan_sqlite_open(file), SqliteOpenMode::ReadOnly);
  testing::write_sqlite(file, "PRAGMA journal_mode = WAL;");
  EXPECT_EQ(plan_sqlite_open(file), SqliteOpenMode::WalReadWrite);  // a writable file system
  std::ofstream(dir / "short.db") << "SQLite";
  EXPECT_EQ(plan_sqlite_open(dir / "short.db"), SqliteOpenMode::ReadOnly);
  EXPECT_EQ(plan_sqlite_open(dir / "absent.db"), SqliteOpenMode::ReadOnly);  // its open says why
}

TEST(SqliteOpenPlan, AnEmptyWalNeedsNoCheckpoint) {
  testing::TempDir dir;
  const fs::path file = dir / "s.db";
  EXPECT_TRUE(wal_is_empty(file));
  { std::ofstream empty(dir / "s.db-wal"); }
  EXPECT_TRUE(wal_is_empty(file));
  std::ofstream(dir / "s.db-wal") << "frames";
  EXPECT_FALSE(wal_is_empty(file));
}

TEST(SqliteOpenPlan, ImmutableUrisQuoteWhatAUriWouldRead) {
  EXPECT_EQ(immutable_uri("/var/qex/stats.db"), "file:/var/qex/stats.db?immutable=1");
  EXPECT_EQ(immutable_uri("/snap/a b?c#d%e.db"), "file:/snap/a%20b%3Fc%23d%25e.db?immutable=1");
}

TEST(SqliteOpenPlan, FaultsAreWordedWithTheirCause) {
  const fs::path file = "/var/qex/qexstats2.db";
  EXPECT_EQ(sqlite_open_failure(file, "unable to open database file", ENOENT),
            "/var/qex/qexstats2.db: unable to open database file (No such file or directory)");
  EXPECT_EQ(sqlite_open_failure(file, "file is not a database", 0), "/var/qex/qexstats2.db: file is not a database");
  EXPECT_EQ(sqlite_read_failure(SQLITE_BUSY, "database is locked", file, std::chrono::seconds(30)),
            "the database was locked for 30 s by another session");
  EXPECT_EQ(sqlite_read_failure(SQLITE_BUSY, "database is locked", file, std::chrono::milliseconds(1500)),
            "the database was locked for 1.5 s by another session");
  // A connection that was not waiting at all says what SQLite says.
  EXPECT_EQ(sqlite_read_failure(SQLITE_BUSY, "database is locked", file, std::chrono::seconds(0)),
            "database is locked");
  EXPECT_NE(sqlite_read_failure(SQLITE_READONLY_ROLLBACK, "attempt to write a readonly database", file,
                                std::chrono::seconds(30))
                .find("/var/qex/qexstats2.db: a writer stopped in the middle of a commit and left a hot journal"),
            std::string::npos);
  EXPECT_EQ(sqlite_read_failure(SQLITE_CORRUPT, "database disk image is malformed", file, std::chrono::seconds(30)),
            "database disk image is malformed");
}

}  // namespace
}  // namespace tessaro::db
