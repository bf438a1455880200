// Tests of the typed brell sample scan: every storage class in every column gives the samples of
// the generic text path, bit for bit.
#include "db/queries/brell_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/queries/test_database.h"

namespace tessaro::db {
namespace {

static_assert(sizeof(BrellSample) == 9 * 8, "samples compare byte for byte");

TEST(BrellScan, EveryStorageClassReadsAsItsText) {
  testing::TempStatsFile f(
      "CREATE TABLE qex_stats2_history_brell (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
      "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict);");
  const std::vector<std::string> values{"0",
                                        "-7",
                                        "9223372036854775807",
                                        "-9223372036854775808",
                                        "2.5",
                                        "3.0",
                                        "-0.0",
                                        "1e20",
                                        "9e999",
                                        "-9e999",
                                        "0.1",
                                        "1e-300",
                                        "'12'",
                                        "' 7'",
                                        "'+3'",
                                        "'1.5'",
                                        "'1e3'",
                                        "'abc'",
                                        "''",
                                        "'inf'",
                                        "'-nan'",
                                        "NULL",
                                        "x'31'",
                                        "4611686018427387904",
                                        "-1.5e-7",
                                        "'0x10'",
                                        "'9223372036854775808'"};
  std::string sql;
  std::int64_t ts = 1700000000;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each value once in every column, the time kept apart so that the order is fixed.
    auto v = [&](std::size_t k) { return values[(i + k) % values.size()]; };
    sql += "INSERT INTO qex_stats2_history_brell VALUES (" + std::to_string(ts + static_cast<std::int64_t>(i)) + ", " +
           v(1) + ", 'srv', " + v(2) + ", " + v(3) + ", " + v(4) + ", " + v(5) + ", " + v(6) + ", " + v(7) + ", " +
           v(8) + ");\n";
    sql += "INSERT INTO qex_stats2_history_brell VALUES (" + v(0) + ", 1, 'srv', 0, 0, 0, 0, 0, 0, 0);\n";
  }
  f.exec(sql);
  StatsDb db = f.open();
  BrellQueryParams p;
  p.server_id = "srv";
  p.from = -9223372036854775807;
  p.to = 9223372036854775807;
  const std::string statement = brell_query_text(p);

  auto typed = scan_brell_samples(dynamic_cast<SqliteBackend&>(db.backend()), statement, p.server_id);
  ASSERT_TRUE(typed.has_value());
  const auto text = query_brell_history(db, p, testing::kByStatements);
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(typed->size(), text->size());
  EXPECT_GT(typed->size(), values.size());
  for (std::size_t i = 0; i < typed->size(); ++i)
    EXPECT_EQ(std::memcmp(&(*typed)[i], &(*text)[i], sizeof(BrellSample)), 0) << "row " << i;
  // The program's own path takes the typed scan and gives the same.
  auto program = query_brell_history(db, p);
  ASSERT_TRUE(program.has_value());
  ASSERT_EQ(program->size(), text->size());
  EXPECT_EQ(std::memcmp(program->data(), text->data(), text->size() * sizeof(BrellSample)), 0);
}

TEST(BrellScan, FailuresAreLeftToTheTextPath) {
  testing::TempStatsFile f;
  f.exec("DROP TABLE qex_stats2_history_brell;");
  StatsDb db = f.open();
  const auto scanned = scan_brell_samples(dynamic_cast<SqliteBackend&>(db.backend()),
                                          "SELECT * FROM qex_stats2_history_brell WHERE server_id = __SID_PH__", "srv");
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), Fallback::FailedScan);
}

}  // namespace
}  // namespace tessaro::db
