// Tests of the SQLite backend on real database files.
#include "db/engine/sqlite_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/engine/testing/engine_test_support.h"

namespace tessaro::db {
namespace {

namespace fs = std::filesystem;
using testing::DiagRecord;
using Level = core::DiagLevel;

constexpr const char* kPragmaNames[] = {"synchronous", "cache_size", "busy_timeout", "temp_store"};

std::vector<DiagRecord> all_pragmas_set() {
  std::vector<DiagRecord> records;
  for (const char* name : kPragmaNames)
    records.push_back({Level::Debug, fmt::format("SQLite PRAGMA {} set successfully", name)});
  return records;
}

// All values of one row, in column order.
std::vector<std::string> row(const ResultSet& rows, std::size_t index) {
  std::vector<std::string> values;
  for (std::size_t c = 0; c < rows.column_count(); ++c) values.emplace_back(rows.value(index, c));
  return values;
}

// Each test works on its own directory and a table of three rows; the third has NULL in name and
// ratio, so NULL decoding is met in ordinary queries too.
class SqliteBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_sqlite(file_,
                          "CREATE TABLE t(id INTEGER, name TEXT, ratio REAL);"
                          "INSERT INTO t VALUES (1, 'one', 0.5), (2, 'two', 1.0), (3, NULL, NULL);");
  }

  // Gives null after recording the failure, because a fatal assertion cannot be used in a function
  // that returns a value. The ASSERT_TRUE(db) of the caller then ends the test.
  std::unique_ptr<SqliteBackend> open() {
    auto backend = SqliteBackend::open(file_);
    if (!backend) ADD_FAILURE() << backend.error();
    return backend ? std::move(*backend) : nullptr;
  }

  // Must stay declared before file_: members are initialised in declaration order and the path is
  // built from this directory.
  testing::TempDir dir_;
  fs::path file_ = dir_ / "stats.db";
};

TEST_F(SqliteBackendTest, DecodesEveryStorageClass) {
  auto db = open();
  ASSERT_TRUE(db);
  // Each column checks one decoding rule. SUM(id) is 1 + 2 + 3 = 6, and its REAL form 6.0 also
  // reads "6"; 7 / 2 is integer division, so 3; 1e-7 comes out without an exponent. NULL, the text
  // 'NULL' and the blob all read "NULL", so a ResultSet cannot tell them apart. The aggregates
  // fold the three rows into one.
  auto rows = db->query(
      "SELECT 42 AS i, -7, 2.5, 3.0, 1e-7, 0.1 + 0.2, NULL, 'NULL', '12', x'00ff', CAST(SUM(id) AS REAL), "
      "SUM(id), 7 / 2, 9223372036854775807, -9223372036854775808, '' FROM t",
      {});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->row_count(), 1u);
  EXPECT_EQ(rows->columns().front(), "i");
  EXPECT_EQ(row(*rows, 0),
            (std::vector<std::string>{"42", "-7", "2.5", "3", "0.0000001", "0.30000000000000004", "NULL", "NULL", "12",
                                      "NULL", "6", "6", "3", "9223372036854775807", "-9223372036854775808", ""}));
}

TEST_F(SqliteBackendTest, ReturnsRowsInOrderWithColumnNames) {
  auto db = open();
  ASSERT_TRUE(db);
  auto rows = db->query("SELECT id, name AS who, ratio FROM t ORDER BY id", {});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"id", "who", "ratio"}));
  ASSERT_EQ(rows->row_count(), 3u);
  EXPECT_EQ(row(*rows, 0), (std::vector<std::string>{"1", "one", "0.5"}));
  // The stored REAL 1.0 loses its fraction in the text form, so it looks the same as an integer 1.
  EXPECT_EQ(row(*rows, 1), (std::vector<std::string>{"2", "two", "1"}));
  EXPECT_EQ(row(*rows, 2), (std::vector<std::string>{"3", "NULL", "NULL"}));
}

TEST_F(SqliteBackendTest, BindsEachParameterKind) {
  auto db = open();
  ASSERT_TRUE(db);
  // One value for each kind bind_param distinguishes. The largest 64-bit integer would change if
  // it passed through a double, and the quotes in the text would break the statement if it were
  // pasted into the SQL.
  const SqlParam params[] = {std::int64_t{9223372036854775807}, 2.5, std::string("it's' OR '1'='1"), SqlNull{}};
  // Numbered parameters are bound once and read twice, so four values fill eight columns; typeof
  // shows the storage class that SQLite received.
  auto rows = db->query("SELECT ?1, typeof(?1), ?2, typeof(?2), ?3, typeof(?3), ?4, typeof(?4)", params);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(row(*rows, 0), (std::vector<std::string>{"9223372036854775807", "integer", "2.5", "real", "it's' OR '1'='1",
                                                     "text", "NULL", "null"}));

  // A bound text is compared as a value, never read as SQL.
  const SqlParam injection[] = {std::string("one' OR '1'='1")};
  auto none = db->query("SELECT id FROM t WHERE name = ?", injection);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());

  // The counterpart of the empty result above: the same statement with a plain name finds its row,
  // so the earlier miss comes from the value and not from the binding.
  const SqlParam two[] = {std::string("two")};
  auto found = db->query("SELECT id FROM t WHERE name = ?", two);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(row(*found, 0), std::vector<std::string>{"2"});
}

TEST_F(SqliteBackendTest, ALargeResultKeepsEveryValue) {
  auto db = open();
  ASSERT_TRUE(db);
  // Five columns over this many rows make 250000 values, so early values have to survive all the
  // later appends. The recursive query produces them without a table.
  constexpr int kRows = 50000;
  auto rows = db->query(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                    "SELECT i, i * 0.5, 'v' || i, NULL, '' FROM n",
                                    kRows),
                        {});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->row_count(), static_cast<std::size_t>(kRows));
  for (int i = 1; i <= kRows; ++i) {
    const auto r = static_cast<std::size_t>(i - 1);
    // i * 0.5 is rebuilt with integer arithmetic: i = 5 gives 5 / 2 = 2 and so "2.5", while i = 4
    // gives 2.0, which reads "2".
    const std::vector<std::string> expected{std::to_string(i),
                                            i % 2 ? fmt::format("{}.5", i / 2) : std::to_string(i / 2),
                                            "v" + std::to_string(i), "NULL", ""};
    EXPECT_EQ(row(*rows, r), expected) << "row " << r;
    // Stops at the first wrong row; one fault could otherwise print thousands of failures.
    if (HasFailure()) break;
  }
}

TEST_F(SqliteBackendTest, FailuresCarrySqliteText) {
  auto db = open();
  ASSERT_TRUE(db);
  const SqlParam extra[] = {std::int64_t{1}, std::int64_t{2}};
  // The cases fail at different stages: the first two while preparing, the third when the second
  // value is bound to a statement with one placeholder, and the last only when stepping, since the
  // smallest 64-bit integer has no positive counterpart.
  const std::pair<const char*, std::span<const SqlParam>> cases[] = {
      {"SELECT * FROM missing_table", {}},
      {"SELEKT 1", {}},
      {"SELECT ?", extra},
      {"SELECT abs(-9223372036854775808)", {}},
  };
  // The wording belongs to the SQLite library, not to the backend, which passes it on unchanged.
  const char* expected[] = {"no such table: missing_table", "near \"SELEKT\": syntax error",
                            "column index out of range", "integer overflow"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto rows = db->query(cases[i].first, cases[i].second);
    ASSERT_FALSE(rows.has_value()) << cases[i].first;
    EXPECT_EQ(rows.error(), expected[i]);
  }
  // The connection stays usable after a failed statement.
  EXPECT_TRUE(db->query("SELECT 1", {}).has_value());
}

TEST_F(SqliteBackendTest, NoRowsGivesAnEmptyResult) {
  auto db = open();
  ASSERT_TRUE(db);
  auto rows = db->query("SELECT id, name FROM t WHERE id > 100", {});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(rows->row_count(), 0u);
  // Column names are read before the first step, so a result without rows still knows its columns.
  EXPECT_EQ(rows->column_count(), 2u);
}

TEST_F(SqliteBackendTest, AppliesThePragmasInOrderWithTheirRecords) {
  testing::DiagCapture capture;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(capture.records(), all_pragmas_set());
  for (const auto& [pragma, value] :
       {std::pair{"synchronous", "2"}, {"cache_size", "-16000"}, {"busy_timeout", "30000"}, {"temp_store", "2"}}) {
    auto current = db->query(fmt::format("PRAGMA {}", pragma), {});
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->value(0, 0), value) << pragma;
  }
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> directory_bytes(const fs::path& dir) {
  // Sorted by name, so two snapshots compare equal whatever order the directory is listed in.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Asks through a plain SQLite connection, independent of the backend under test. When opening or
// reading fails the text stays "cannot open", which then shows up in the caller's comparison.
std::string journal_mode(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string mode = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // Must come before the close, which refuses while a statement is still open; a null statement
    // is accepted.
    sqlite3_finalize(statement);
  }
  // Needed after a failed open as well, because SQLite usually hands out a handle even then.
  sqlite3_close(db);
  return mode;
}

// The collector's database is only read: a rollback journal database keeps every byte, a WAL
// database stays in WAL mode, and no journal, WAL or index file is left behind.
TEST_F(SqliteBackendTest, OpeningAndReadingLeavesTheFilesAsTheyWere) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    // Makes room for a fresh table t: the fixture's file, or the one from the previous mode,
    // already holds one.
    fs::remove(file_);
    testing::write_sqlite(file_, fmt::format("PRAGMA journal_mode = {};"
                                             "CREATE TABLE t(id INTEGER, name TEXT);"
                                             "CREATE INDEX t_id ON t(id);"
                                             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, NULL);",
                                             mode));
    const auto before = directory_bytes(dir_.path());
    // The writer has left no journal or WAL file, so an additional file in the second snapshot
    // would come from the backend.
    ASSERT_EQ(before.size(), 1u);
    {
      // The inner scope closes this connection before the second snapshot; the last connection to
      // a WAL database removes the side files on closing.
      auto db = open();
      ASSERT_TRUE(db);
      auto rows = db->query("SELECT COUNT(*) FROM t WHERE id > ?", std::vector<SqlParam>{std::int64_t{1}});
      ASSERT_TRUE(rows.has_value()) << rows.error();
      EXPECT_EQ(rows->value(0, 0), "2");
    }
    // Compared as a plain condition so that a mismatch does not print the binary contents of the
    // files.
    EXPECT_TRUE(directory_bytes(dir_.path()) == before) << "the database files changed";
    // Comes after the snapshot comparison, because reading a WAL database can itself create side
    // files.
    EXPECT_EQ(journal_mode(file_), mode);
  }
}

// A collector in the middle of a write transaction does not hold up a report, in either journal
// mode: the report reads the last committed state.
TEST_F(SqliteBackendTest, AnOpenWriteTransactionDoesNotHoldUpReading) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    testing::write_sqlite(file_, fmt::format("PRAGMA journal_mode = {};", mode));
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // IMMEDIATE takes the write lock at once but still admits readers in both modes; the fourth
    // row stays invisible to them until the commit.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (4, 'four', 4.0)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    auto db = open();
    // Starts as an error so that a failed open is reported further down, after the writer has
    // committed and been closed.
    std::expected<ResultSet, std::string> during = std::unexpected(std::string("not opened"));
    if (db) during = db->query("SELECT COUNT(*) FROM t", {});
    const auto spent = std::chrono::steady_clock::now() - start;
    // Runs while the reading connection is still open. With a rollback journal the commit needs
    // the file to itself, so it also shows that a finished query keeps no read lock.
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    std::expected<ResultSet, std::string> after = std::unexpected(std::string("not opened"));
    if (db) after = db->query("SELECT COUNT(*) FROM t", {});
    db.reset();
    sqlite3_close(writer);
    ASSERT_TRUE(during.has_value()) << during.error();
    EXPECT_EQ(during->value(0, 0), "3");
    // Well below the busy timeout of 5000 ms, so a read that sat out the lock would not pass.
    EXPECT_LT(spent, std::chrono::seconds(2));
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->value(0, 0), "4");
    EXPECT_EQ(journal_mode(file_), mode);
    // Back to three rows, as the pass for the next mode expects to count 3 and then 4.
    testing::write_sqlite(file_, "DELETE FROM t WHERE id = 4;");
  }
}

// What a report's connections rely on to read one state of the file beside a collector: the
// transaction's reads do not move, end() tells whether a commit came in between, and a reader that
// must not wait gives up at once where a commit is waiting for the locks to go.
TEST_F(SqliteBackendTest, AReadTransactionReadsOneStateAndTellsOfCommitsMeanwhile) {
  using Transaction = SqliteBackend::ReadTransaction;
  auto count = [](SqliteBackend& db) {
    auto rows = db.query("SELECT COUNT(*) FROM t", {});
    return rows ? std::string(rows->value(0, 0)) : rows.error();
  };
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const bool wal = std::string_view(mode) == "wal";
    testing::write_sqlite(file_, fmt::format("PRAGMA journal_mode = {}; DELETE FROM t WHERE id > 3;", mode));
    auto db = open();
    ASSERT_TRUE(db);
    {
      auto quiet = Transaction::begin(*db, Transaction::Wait::ByBusyTimeout);
      ASSERT_TRUE(quiet) << quiet.error();
      EXPECT_EQ(count(*db), "3");
      EXPECT_FALSE(quiet->end());
    }
    auto reading = Transaction::begin(*db, Transaction::Wait::ByBusyTimeout);
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_EQ(count(*db), "3");

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (4, 'four', 4.0)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A rollback journal file takes no commit while the reader holds its lock; WAL takes it.
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), wal ? SQLITE_OK : SQLITE_BUSY);
    EXPECT_EQ(count(*db), "3");

    // Behind a waiting commit a helper neither opens nor begins with a wait.
    const auto start = std::chrono::steady_clock::now();
    auto other = db->open_reader();
    ASSERT_TRUE(other) << other.error();
    auto helper = Transaction::begin(**other, Transaction::Wait::Never);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (wal) {
      ASSERT_TRUE(helper) << helper.error();
      EXPECT_EQ(count(**other), "4");  // a state the first transaction does not see
    } else {
      ASSERT_FALSE(helper);  // the waiting commit holds new readers off
      EXPECT_EQ(helper.error(), "database is locked");
    }
    EXPECT_EQ(reading->end(), wal);
    if (!wal) { EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }
    sqlite3_close(writer);
    EXPECT_EQ(count(*db), "4");
  }
}

TEST_F(SqliteBackendTest, MissingOrSpecialFileNamesOpenNothing) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  const char* names[] = {"absent.db", "", ":memory:", "file:made.db?mode=rwc", "file::memory:"};
  for (const char* name : names) {
    auto backend = SqliteBackend::open(name);
    ASSERT_FALSE(backend.has_value()) << name;
    // The cause names the file and the system's reason.
    EXPECT_EQ(backend.error(), *name ? std::string(name) + ": unable to open database file (No such file or directory)"
                                     : "unable to open database file")
        << name;
  }
  auto absolute = SqliteBackend::open(dir_ / "absent.db");
  ASSERT_FALSE(absolute.has_value());
  fs::current_path(cwd);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"stats.db"});
}

TEST_F(SqliteBackendTest, WaitsForALockInsteadOfFailingAtOnce) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // EXCLUSIVE on a rollback journal database shuts out readers too, unlike the IMMEDIATE
  // transaction of the earlier test.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (4, 'four', 4.0)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Lets go after 700 ms, well within the busy timeout, so the query has to wait but not give up.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  testing::DiagCapture capture;
  auto db = open();
  // No fatal assertion may return before the join below: destroying a thread that is still
  // joinable ends the program. The thread also uses holder, so the join precedes the close.
  std::expected<ResultSet, std::string> rows = std::unexpected(std::string("not opened"));
  if (db) rows = db->query("SELECT COUNT(*) FROM t", {});
  release.join();
  sqlite3_close(holder);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Three rows plus the one committed by the thread, so the query did wait for the lock.
  EXPECT_EQ(rows->value(0, 0), "4");
  // Pragmas that read the schema before the busy timeout was set met the lock and were skipped
  // quietly.
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().front(),
            (DiagRecord{Level::Debug, "SQLite PRAGMA synchronous skipped (database is locked)"}));
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, Level::Debug) << record.text;
}

TEST_F(SqliteBackendTest, AFileNotWritableByTheCallerIsReadOnly) {
  // Root ignores the permission bits, so the refusal to write can only be seen as another user.
  if (!testing::is_root()) GTEST_SKIP() << "needs root to run a child as another user";
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(file_, fs::perms(0644));
  // The child returns its findings as text, and the expectations are checked on that text
  // afterwards.
  const std::string out = testing::run_as_nobody([&] {
    testing::DiagCapture capture;
    auto db = SqliteBackend::open(file_);
    if (!db) return "open: " + db.error();
    std::string text;
    for (const auto& record : capture.records()) text += record.text + "\n";
    auto rows = (*db)->query("SELECT COUNT(*) FROM t", {});
    text += rows ? "count " + std::string(rows->value(0, 0)) + "\n" : "select: " + rows.error() + "\n";
    // Shows that the connection fell back to read-only access: the open and the count work, and
    // only the write is refused.
    auto insert = (*db)->query("INSERT INTO t VALUES (9, 'nine', 9.0)", {});
    text += insert ? "insert ok\n" : "insert: " + insert.error() + "\n";
    return text;
  });
  std::string expected;
  for (const auto& record : all_pragmas_set()) expected += record.text + "\n";
  expected += "count 3\ninsert: attempt to write a readonly database\n";
  EXPECT_EQ(out, expected);
}

// Each row as kinds and values: integers, reals and texts by storage class, NULL and BLOB as kinds.
struct Collect final : RowVisitor {
  // The number of rows to keep. With 1, the first call stores its row and the second one returns
  // false or throws.
  std::size_t stop_after = SIZE_MAX;
  bool throw_at_stop = false;
  std::vector<std::string> rows;
  bool row(const SqliteRow& r) override {
    if (rows.size() == stop_after) {
      if (throw_at_stop) throw std::runtime_error("visitor failure");
      return false;
    }
    std::string text;
    // Goes one column past the three that the tests select, so the last one exercises the
    // out-of-range answer.
    for (int c = 0; c < 4; ++c) {
      switch (r.kind(c)) {
        case SqliteRow::Kind::Integer: text += fmt::format("i{} ", r.integer(c)); break;
        case SqliteRow::Kind::Real: text += fmt::format("r{} ", r.real(c)); break;
        case SqliteRow::Kind::Text: text += fmt::format("t{} ", r.text(c)); break;
        case SqliteRow::Kind::Blob: text += "blob "; break;
        case SqliteRow::Kind::Null: text += "null "; break;
      }
    }
    std::array<std::int64_t, 2> two{};
    // For (3, 'x', NULL) the first column is an INTEGER but the second is TEXT, so the pair is
    // rejected although its first slot is already filled.
    text += r.integers(0, two) ? fmt::format("ints {} {}", two[0], two[1]) : "not ints";
    rows.push_back(text);
    return true;
  }
};

TEST_F(SqliteBackendTest, ScansHandRowsOverByStorageClass) {
  // The columns have no declared type, so SQLite converts nothing and each value keeps the storage
  // class it was written with.
  testing::write_sqlite(file_,
                        "CREATE TABLE v(a, b, c); INSERT INTO v VALUES (1, 2, 2.5), (3, 'x', NULL), "
                        "(-9223372036854775808, 4, x'00');");
  auto db = open();
  ASSERT_TRUE(db);
  const std::vector<std::string> expected{"i1 i2 r2.5 null ints 1 2", "i3 tx null null not ints",
                                          "i-9223372036854775808 i4 blob null ints -9223372036854775808 4"};
  Collect ordered;
  ASSERT_TRUE(db->scan("SELECT a, b, c FROM v ORDER BY rowid", {}, ordered).has_value());
  EXPECT_EQ(ordered.rows, expected);  // a fourth column reads as NULL

  Collect unordered;
  // Leaves out the row with the smallest integer, so the rows starting with 1 and 3 remain.
  const std::array<SqlParam, 1> bound{SqlParam{std::int64_t{-10}}};
  ASSERT_TRUE(db->scan_unordered("a, b, c", "v WHERE a > ?", bound, unordered).has_value());
  // The order of an unordered scan is not promised, so the rows are sorted before comparing.
  std::sort(unordered.rows.begin(), unordered.rows.end());
  std::vector<std::string> sorted{expected[0], expected[1]};
  EXPECT_EQ(unordered.rows, sorted);

  // Ending early is no failure; a failing visitor or statement is.
  Collect stop;
  stop.stop_after = 1;
  EXPECT_TRUE(db->scan("SELECT a, b, c FROM v", {}, stop).has_value());
  // The visitor is already full from the scan before, so it refuses the very first row here and
  // the count stays at 1.
  EXPECT_TRUE(db->scan_unordered("a, b, c", "v", {}, stop).has_value());
  EXPECT_EQ(stop.rows.size(), 1u);
  Collect failing;
  failing.stop_after = 1;
  failing.throw_at_stop = true;
  // The exception is caught inside the callback and comes back as an error instead of passing
  // through SQLite.
  EXPECT_FALSE(db->scan_unordered("a, b, c", "v", {}, failing).has_value());
  // Fails while preparing, before a row reaches the visitor, and shows that the connection still
  // works after the failed scan.
  const auto missing = db->scan_unordered("a", "nowhere", {}, failing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no such table: nowhere");
}

TEST_F(SqliteBackendTest, AWalFileInAReadOnlyDirectoryFailsCleanly) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to run a child as another user";
  testing::write_sqlite(file_, "PRAGMA journal_mode = WAL;");
  // The other user may list the directory but not create files in it, and a WAL database needs its
  // index file beside it to be read.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(file_, fs::perms(0644));
  const std::string out = testing::run_as_nobody([&] {
    testing::DiagCapture capture;
    auto db = SqliteBackend::open(file_);
    // The open still succeeds, because SQLite leaves reading the file to the first statement that
    // needs it.
    if (!db) return "open: " + db.error();
    std::string text;
    for (const auto& record : capture.records()) {
      // The level goes into the text because it is part of the check: "readonly" in the message
      // must lead to Debug, not Warn.
      text += (record.level == Level::Debug ? "debug " : "other ") + record.text + "\n";
    }
    auto rows = (*db)->query("SELECT COUNT(*) FROM t", {});
    text += rows ? "count " + std::string(rows->value(0, 0)) : "select: " + rows.error();
    return text;
  });
  // The pragmas that read the schema fail as every statement does, quietly.
  EXPECT_EQ(out,
            "debug SQLite PRAGMA synchronous skipped (attempt to write a readonly database)\n"
            "debug SQLite PRAGMA cache_size skipped (attempt to write a readonly database)\n"
            "debug SQLite PRAGMA busy_timeout set successfully\n"
            "debug SQLite PRAGMA temp_store set successfully\n"
            "select: attempt to write a readonly database");
}

}  // namespace
}  // namespace tessaro::db
