// Tests of the sample writers: a real SQLite file read back with SQL, the schema split, and the
// text streams for psql and the mariadb client.
#include "tools/sample_sinks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/schema_text.h"

namespace tessaro::tools {
namespace {

namespace fs = std::filesystem;

// These tests run the writers end to end on a small generated sample and check what comes out.
// SQLite files are written into a TempDir and read back through scalar on a separate connection.
// Text output is captured in memory by text_stream and examined with count_of. Expected row totals
// come from the counts that generate_sample returns, so the checks compare the output with the
// generator's own tally.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessaro-sample-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's writable buffer and
    // not a constant.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

SampleOptions small() {
  SampleOptions o;
  o.accounts = 30;
  o.days = 2;
  o.raw_days = 1;
  o.now = 1710000000;
  o.server_id = "web-1";
  return o;
}

// The file is opened read-only, so a missing database fails the check instead of being created
// empty.
std::int64_t scalar(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A count is never negative, so -1 from a query that gave no row cannot pass for a real result.
  std::int64_t v = -1;
  if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

TEST(SampleSinks, SchemaSplitsIntoTablesThenIndexes) {
  const SchemaParts parts = split_schema(kSchemaText);
  ASSERT_EQ(parts.tables.size(), 3u);
  EXPECT_EQ(parts.indexes.size(), 5u);
  EXPECT_TRUE(parts.tables[0].starts_with("CREATE TABLE qex_stats2_history ("));
  // A comment holding a semicolon neither splits nor survives.
  const SchemaParts c = split_schema("-- one; two\nCREATE TABLE t (a INT); -- x;\ncreate index i ON t (a);\n");
  ASSERT_EQ(c.tables, std::vector<std::string>{"CREATE TABLE t (a INT)"});
  EXPECT_EQ(c.indexes, std::vector<std::string>{"create index i ON t (a)"});
}

TEST(SampleSinks, SqliteFileHoldsEveryRowWithIndexesAndNoJournalMode) {
  TempDir dir;
  const fs::path db = dir.path() / "stats.db";
  auto writer = SqliteSampleWriter::create(db, kSchemaText);
  ASSERT_TRUE(writer) << writer.error();
  const auto counts = generate_sample(small(), **writer);
  ASSERT_TRUE(counts) << counts.error();
  ASSERT_TRUE((*writer)->finish());
  writer->reset();

  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qex_stats2_history"), counts->raw_rows);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qex_stats2_history_x60"), counts->hourly_rows);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qex_stats2_history_brell"), counts->brell_rows);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qex_stats2_history WHERE server_id = 'web-1'"), counts->raw_rows);
  // sqlite_master also lists the indexes SQLite makes itself for key constraints, so the 5 covers
  // those as well as the ones from the schema.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), 5);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qex_stats2_history WHERE id = 0"), 2 * 1440);
  // Without this, the comparison for this table above would also hold with zero rows on both
  // sides.
  EXPECT_GT(counts->brell_rows, 0);
  // Only the finished file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(SampleSinks, SqliteRefusesAnExistingFileAndCleansUpAfterAFailure) {
  TempDir dir;
  const fs::path db = dir.path() / "stats.db";
  // The temporary stream closes at the end of this statement, so the text is on disk before create
  // looks at the path.
  std::ofstream(db) << "keep me";
  auto refused = SqliteSampleWriter::create(db, kSchemaText);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("already exists"), std::string::npos);
  std::ifstream in(db);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  const fs::path other = dir.path() / "other.db";
  {
    // The inner scope destroys the writer without finish, which must remove its temporary file.
    // begin_table fails because SQLite resolves table names when it prepares the insert.
    auto writer = SqliteSampleWriter::create(other, kSchemaText);
    ASSERT_TRUE(writer);
    const std::string_view cols[] = {"nope"};
    EXPECT_FALSE((*writer)->begin_table("no_such_table", cols));
  }
  EXPECT_FALSE(fs::exists(other));
  // The one entry left is stats.db from the first half, so neither the refusal nor the failed
  // writer left a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(SampleSinks, TextEscapes) {
  // The first input has only characters that may stay quoted. The second needs escapes in COPY and
  // becomes hexadecimal for MySQL, tab as 09 and backslash as 5c. The quote in the third means
  // nothing to COPY but still forces the hexadecimal form, 27.
  const struct {
    std::string_view in, copy, mysql;
  } cases[] = {
      {"web-1.example:2", "web-1.example:2", "'web-1.example:2'"},
      {"a\tb\\c\nd", "a\\tb\\\\c\\nd", "X'6109625c630a64'"},
      {"o'k", "o'k", "X'6f276b'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy_field(c.in), c.copy);
    EXPECT_EQ(mysql_literal(c.in), c.mysql);
  }
}

std::string text_stream(TextDialect dialect, bool with_schema, SampleCounts& counts) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&data, &size);
  TextSampleWriter writer(out, dialect, kSchemaText, with_schema);
  EXPECT_TRUE(writer.start());
  auto c = generate_sample(small(), writer);
  EXPECT_TRUE(c);
  counts = *c;
  EXPECT_TRUE(writer.finish());
  // open_memstream guarantees data and size only after a flush or close, so the string is built
  // after this. The buffer then belongs to the caller and is freed by hand.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character further on, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(SampleSinks, PostgresStreamIsOneTransactionOfCopyBlocks) {
  SampleCounts counts;
  const std::string text = text_stream(TextDialect::Postgres, true, counts);
  EXPECT_TRUE(text.starts_with("BEGIN;\nCREATE TABLE qex_stats2_history ("));
  EXPECT_TRUE(text.ends_with(";\nCOMMIT;\n"));
  EXPECT_EQ(count_of(text, "COPY "), 3u);
  EXPECT_EQ(count_of(text, "\n\\.\n"), 3u);
  EXPECT_EQ(count_of(text, "CREATE INDEX"), 5u);
  // The first index must come after the start of the last table's COPY block, which puts all
  // indexes behind it.
  EXPECT_LT(text.find("COPY qex_stats2_history_brell"), text.find("CREATE INDEX"));
  // Every data line has one field per column: 24 raw, 25 hourly, 10 limiter.
  std::istringstream lines(text);
  std::string line;
  std::map<std::size_t, std::int64_t> by_fields;
  // Tabs inside values are written as \t, so a raw tab can only be a separator: 23 tabs mean 24
  // fields. The differing widths tell the three tables' rows apart.
  while (std::getline(lines, line))
    if (line.find('\t') != std::string::npos) ++by_fields[static_cast<std::size_t>(count_of(line, "\t")) + 1];
  EXPECT_EQ(by_fields[24], counts.raw_rows);
  EXPECT_EQ(by_fields[25], counts.hourly_rows);
  EXPECT_EQ(by_fields[10], counts.brell_rows);
}

TEST(SampleSinks, MysqlStreamBatchesAThousandRowsPerInsert) {
  SampleCounts counts;
  const std::string text = text_stream(TextDialect::Mysql, false, counts);
  EXPECT_TRUE(text.starts_with("SET autocommit = 0;\nSTART TRANSACTION;\nINSERT INTO qex_stats2_history ("));
  EXPECT_TRUE(text.ends_with(";\nCOMMIT;\n"));
  EXPECT_EQ(count_of(text, "CREATE "), 0u);
  // Rounds up: 1000 rows give 1 batch, 1001 give 2, and 0 give 0, as an empty table writes no
  // INSERT.
  const auto batches = [](std::int64_t rows) { return static_cast<std::size_t>((rows + 999) / 1000); };
  // The " (" after the name keeps this from also counting the two tables whose names begin the
  // same way.
  EXPECT_EQ(count_of(text, "INSERT INTO qex_stats2_history ("), batches(counts.raw_rows));
  EXPECT_EQ(count_of(text, "INSERT INTO qex_stats2_history_x60 ("), batches(counts.hourly_rows));
  EXPECT_EQ(count_of(text, "INSERT INTO qex_stats2_history_brell ("), batches(counts.brell_rows));
  // "web-1" has only characters that stay quoted, so it appears in this form and not as
  // hexadecimal, once per row.
  EXPECT_EQ(count_of(text, "'web-1'"),
            static_cast<std::size_t>(counts.raw_rows + counts.hourly_rows + counts.brell_rows));
}

}  // namespace
}  // namespace tessaro::tools
