// Tests of the summary and history statement texts, the select list and the finishing step.
#include "db/queries/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/queries/test_filters.h"

namespace tessaro::db {
namespace {

// The worked summary example: SQLite, one hour, ids 101 and 102, no filters, limit 10.
const std::string kSqliteSummaryExample =
    "SELECT id, "
    "CAST(SUM(cpu * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 AND "
    "server_id = ? AND created >= 1700000000 AND created < 1700003600) as aCPU, "
    "CASE WHEN SUM(time) > 0 THEN MAX(cpu) ELSE 0 END as mCPU, "
    "CASE WHEN MIN(cpu_limit) > 0 THEN MAX(cpu_limit) ELSE 0 END as lCPU, "
    "SUM(cpu_fault) as CPUf, "
    "CAST(SUM(mep * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 AND "
    "server_id = ? AND created >= 1700000000 AND created < 1700003600) as aEP, "
    "CASE WHEN SUM(time) > 0 THEN MAX(mep) ELSE 0 END as mEP, "
    "CASE WHEN MIN(mep_limit) > 0 THEN MAX(mep_limit) ELSE 0 END as lEP, "
    "SUM(mep_fault) as EPf, "
    "CAST(SUM(mem * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 AND "
    "server_id = ? AND created >= 1700000000 AND created < 1700003600) as aVMem, "
    "CASE WHEN SUM(time) > 0 THEN MAX(mem) ELSE 0 END as mVMem, "
    "CASE WHEN MIN(mem_limit) > 0 THEN MAX(mem_limit) ELSE 0 END as lVMem, "
    "SUM(mem_fault) as VMemF, "
    "CAST(SUM(memphy * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 "
    "AND server_id = ? AND created >= 1700000000 AND created < 1700003600) as aPMem, "
    "CASE WHEN SUM(time) > 0 THEN MAX(memphy) ELSE 0 END as mPMem, "
    "CASE WHEN MIN(lmemphy) > 0 THEN MAX(lmemphy) ELSE 0 END as lPMem, "
    "SUM(memphy_fault) as PMemF, "
    "CAST(SUM(nproc * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 "
    "AND server_id = ? AND created >= 1700000000 AND created < 1700003600) as aNproc, "
    "CASE WHEN SUM(time) > 0 THEN MAX(nproc) ELSE 0 END as mNproc, "
    "CASE WHEN MIN(lnproc) > 0 THEN MAX(lnproc) ELSE 0 END as lNproc, "
    "SUM(nproc_fault) as NprocF, "
    "CAST(SUM(io * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 AND "
    "server_id = ? AND created >= 1700000000 AND created < 1700003600) as aIO, "
    "CASE WHEN SUM(time) > 0 THEN MAX(io) ELSE 0 END as mIO, "
    "CASE WHEN MIN(io_limit) > 0 THEN MAX(io_limit) ELSE 0 END as lIO, "
    "SUM(io_fault) as IOf, "
    "CAST(SUM(iops * time) AS REAL) / (SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 "
    "AND server_id = ? AND created >= 1700000000 AND created < 1700003600) as aIOPS, "
    "CASE WHEN SUM(time) > 0 THEN MAX(iops) ELSE 0 END as mIOPS, "
    "CASE WHEN MIN(liops) > 0 THEN MAX(liops) ELSE 0 END as lIOPS, "
    "SUM(iops_fault) as IOPSf, "
    "SUM(cpu_fault) + SUM(mep_fault) + SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(nproc_fault) + "
    "SUM(iops_fault) as anyF "
    "FROM (SELECT id, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, "
    "mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault, 1 as time "
    "FROM qex_stats2_history WHERE server_id = ? AND created >= 1700000000 AND created < 1700003600 AND id IN "
    "(101,102)) AS data "
    "WHERE id != 0 GROUP BY id ORDER BY aCPU DESC, id ASC LIMIT 10";

// The worked history example: SQLite, account 101, one hour, unit 60, limit 0.
const std::string kSqliteHistoryExample =
    "SELECT * FROM (SELECT CAST(created / 60 AS INTEGER) * 60 as time_bucket, "
    "CAST(SUM(cpu) AS REAL) / COALESCE(time_counts.tc, 1) as aCPU, "
    "CASE WHEN SUM(time) > 0 THEN MAX(cpu) ELSE 0 END as mCPU, "
    "CASE WHEN MIN(cpu_limit) > 0 THEN MAX(cpu_limit) ELSE 0 END as lCPU, "
    "SUM(cpu_fault) as CPUf, "
    "CAST(SUM(mep) AS REAL) / COALESCE(time_counts.tc, 1) as aEP, "
    "CASE WHEN SUM(time) > 0 THEN MAX(mep) ELSE 0 END as mEP, "
    "CASE WHEN MIN(mep_limit) > 0 THEN MAX(mep_limit) ELSE 0 END as lEP, "
    "SUM(mep_fault) as EPf, "
    "CAST(SUM(mem) AS REAL) / COALESCE(time_counts.tc, 1) as aVMem, "
    "CASE WHEN SUM(time) > 0 THEN MAX(mem) ELSE 0 END as mVMem, "
    "CASE WHEN MIN(mem_limit) > 0 THEN MAX(mem_limit) ELSE 0 END as lVMem, "
    "SUM(mem_fault) as VMemF, "
    "CAST(SUM(memphy) AS REAL) / COALESCE(time_counts.tc, 1) as aPMem, "
    "CASE WHEN SUM(time) > 0 THEN MAX(memphy) ELSE 0 END as mPMem, "
    "CASE WHEN MIN(lmemphy) > 0 THEN MAX(lmemphy) ELSE 0 END as lPMem, "
    "SUM(memphy_fault) as PMemF, "
    "CAST(SUM(nproc) AS REAL) / COALESCE(time_counts.tc, 1) as aNproc, "
    "CASE WHEN SUM(time) > 0 THEN MAX(nproc) ELSE 0 END as mNproc, "
    "CASE WHEN MIN(lnproc) > 0 THEN MAX(lnproc) ELSE 0 END as lNproc, "
    "SUM(nproc_fault) as NprocF, "
    "CAST(SUM(io) AS REAL) / COALESCE(time_counts.tc, 1) as aIO, "
    "CASE WHEN SUM(time) > 0 THEN MAX(io) ELSE 0 END as mIO, "
    "CASE WHEN MIN(io_limit) > 0 THEN MAX(io_limit) ELSE 0 END as lIO, "
    "SUM(io_fault) as IOf, "
    "CAST(SUM(iops) AS REAL) / COALESCE(time_counts.tc, 1) as aIOPS, "
    "CASE WHEN SUM(time) > 0 THEN MAX(iops) ELSE 0 END as mIOPS, "
    "CASE WHEN MIN(liops) > 0 THEN MAX(liops) ELSE 0 END as lIOPS, "
    "SUM(iops_fault) as IOPSf, "
    "SUM(cpu_fault) + SUM(mep_fault) + SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(nproc_fault) + "
    "SUM(iops_fault) as anyF "
    "FROM (SELECT created, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, "
    "mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault, 1 as "
    "time "
    "FROM qex_stats2_history WHERE id = 101 AND server_id = ? AND created >= 1700000000 AND created < 1700003600) AS "
    "data "
    "LEFT JOIN (SELECT CAST(created / 60 AS INTEGER) * 60 as bucket, COALESCE(COUNT(*), 1) as tc FROM "
    "qex_stats2_history "
    "WHERE id = 0 AND server_id = ? AND created >= 1700000000 AND created < 1700003600 GROUP BY bucket) AS time_counts "
    "ON CAST(created / 60 AS INTEGER) * 60 = time_counts.bucket GROUP BY time_bucket, time_counts.tc "
    "ORDER BY time_bucket DESC LIMIT 8000000) AS capped ORDER BY time_bucket ASC";

// One hour for one server; everything else keeps its default: sort by average CPU, buckets of 60
// seconds, no limit and no filters. Tests change their own copy.
QueryParams example_params() {
  QueryParams p;
  p.server_id = "srv-1";
  p.from = 1700000000;
  p.to = 1700003600;
  return p;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search continues behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty string is found at every position and
  // the loop would not end.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Rewrites each "?" of a worked example into "$1", "$2", ... in text order.
std::string number_markers(const std::string& s) {
  std::string out;
  int n = 0;
  for (char c : s) {
    // The number is raised before it is written, so the first marker becomes $1. Every question
    // mark counts as a marker; the examples contain no others.
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

std::string tail_from(const std::string& s, const std::string& start) {
  auto pos = s.find(start);
  // Returns the text from the first occurrence to the end, so a comparison also proves that
  // nothing follows. When the start is missing, the returned message makes the comparison fail and
  // shows what was looked for.
  return pos == std::string::npos ? std::string("<not found: " + start + ">") : s.substr(pos);
}

// The divisor as SQLite receives it for the window of example_params, with its marker already
// replaced. Tests that move the window cannot use it.
const std::string kSqliteDivisor =
    "(SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM qex_stats2_history WHERE id = 0 AND server_id = ? AND created >= "
    "1700000000 AND created < 1700003600)";

// A sanitizer build cannot compare a global's address in a constant expression, so this is a
// test rather than a static_assert.
TEST(Aggregates, AliasesFollowTheSelectList) {
  EXPECT_EQ(alias_of(kDefaultSortKey), "aCPU");
  EXPECT_EQ(alias_of(kFaultTotal), "anyF");
  // The index is the resource's place in kResources, and the figure picks one of its four aliases.
  // The third resource is the one read from column `mem`, whose limit is selected as lVMem.
  EXPECT_EQ(alias_of({&kResources[2], Figure::Limit}), "lVMem");
  EXPECT_EQ(alias_of({&kResources[3], Figure::Faults}), "PMemF");
}

TEST(SummaryQuery, WorkedExampleInEveryDialect) {
  QueryParams p = example_params();
  p.ids = std::vector<std::int64_t>{101, 102};
  p.limit = 10;

  const SqlStatement sqlite = build_summary_query(DbType::Sqlite, p, std::nullopt);
  EXPECT_EQ(sqlite.sql, kSqliteSummaryExample);
  // Eight binds: one in the divisor of each of the seven averages, and one in the raw data source.
  // All hold the same server id.
  EXPECT_EQ(sqlite.binds, std::vector<std::string>(8, "srv-1"));

  const SqlStatement pg = build_summary_query(DbType::Postgres, p, std::nullopt);
  // PostgreSQL differs from the SQLite text in two ways only, the name of the floating-point type
  // and the numbered markers, so its expected text is derived instead of written out again.
  EXPECT_EQ(pg.sql, number_markers(replace_all(kSqliteSummaryExample, " AS REAL)", " AS DOUBLE PRECISION)")));
  EXPECT_EQ(pg.binds.size(), 8u);

  const SqlStatement my = build_summary_query(DbType::Mysql, p, std::nullopt);
  // MySQL has no cast around the sum. The first step removes the opening part and the second turns
  // the closing part into a multiplication, so the numerator becomes "SUM(cpu * time) * 1e0". The
  // markers stay question marks.
  std::string bare = replace_all(kSqliteSummaryExample, "CAST(SUM(", "SUM(");
  bare = replace_all(bare, " * time) AS REAL)", " * time) * 1e0");
  EXPECT_EQ(my.sql, bare);
  EXPECT_EQ(my.binds.size(), 8u);
}

TEST(SummaryQuery, IdFilterAndLimit) {
  struct Case {
    std::optional<std::vector<std::int64_t>> ids;
    std::uint32_t limit;
    std::string tail;
  };
  // The three lists differ in meaning: none adds no condition, an empty one matches nothing, and a
  // filled one is written as numbers. The last case takes the largest 64-bit id and the largest
  // 32-bit limit to show that neither is cut or turned negative. A limit of 0 writes no LIMIT.
  const std::vector<Case> cases{
      {std::nullopt, 0, "created < 1700003600) AS data WHERE id != 0 GROUP BY id ORDER BY aCPU DESC, id ASC"},
      {std::vector<std::int64_t>{}, 5,
       "created < 1700003600 AND 1=0) AS data WHERE id != 0 GROUP BY id ORDER BY aCPU DESC, id ASC LIMIT 5"},
      {std::vector<std::int64_t>{-3, 9223372036854775807}, 4294967295u,
       "created < 1700003600 AND id IN (-3,9223372036854775807)) AS data WHERE id != 0 GROUP BY id ORDER BY aCPU DESC, "
       "id ASC LIMIT 4294967295"},
  };
  for (const auto& c : cases) {
    QueryParams p = example_params();
    p.ids = c.ids;
    p.limit = c.limit;
    const std::string sql = build_summary_query(DbType::Sqlite, p, std::nullopt).sql;
    // Must stop the test when it fails: the sizes are unsigned, so the subtraction below would
    // wrap to a huge position and substr would throw.
    ASSERT_GE(sql.size(), c.tail.size());
    EXPECT_EQ(sql.substr(sql.size() - c.tail.size()), c.tail);
  }
}

TEST(SummaryQuery, AggregatedRangeReadsBothTablesWithTheIdFilterInEach) {
  QueryParams p = example_params();
  // The window is lengthened so that the span fits inside it. The span covers 3600 seconds,
  // because both of its ends are included.
  p.to = 1700010000;
  p.ids = std::vector<std::int64_t>{5};
  const SqlStatement st = build_summary_query(DbType::Sqlite, p, AggregatedRange{1700003601, 1700007200});
  // The raw half excludes the span and the hourly half is limited to it. The id filter has to
  // appear in both, because each half of the UNION ALL selects its rows on its own. Raw rows get
  // the constant weight 1, hourly rows their stored time.
  EXPECT_EQ(tail_from(st.sql, " FROM (SELECT id,"),
            " FROM (SELECT id, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, "
            "mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault, "
            "1 as time FROM qex_stats2_history WHERE server_id = ? AND created >= 1700000000 AND created < 1700010000 "
            "AND NOT (created >= 1700003601 AND created <= 1700007200) AND id IN (5) UNION ALL SELECT id, cpu, "
            "cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, "
            "lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault, time FROM "
            "qex_stats2_history_x60 WHERE server_id = ? AND created >= 1700003601 AND created <= 1700007200 AND id IN "
            "(5)) AS data WHERE id != 0 GROUP BY id ORDER BY aCPU DESC, id ASC");
  // The divisor still counts raw instants over the whole window.
  EXPECT_NE(st.sql.find("as aCPU"), std::string::npos);
  EXPECT_NE(st.sql.find("FROM qex_stats2_history WHERE id = 0 AND server_id = ? AND created >= 1700000000 AND "
                        "created < 1700010000) as aCPU"),
            std::string::npos);
  // Seven divisors and one marker for each of the two halves of the source. The id filter writes
  // numbers and binds nothing.
  EXPECT_EQ(st.binds.size(), 9u);
}

TEST(SummaryQuery, HavingGroups) {
  // These fragments stop right before the threshold, so a case can append its own number, such as
  // 0.9 or 0.07.
  const std::string cpu_cond = "(CAST(SUM(cpu * time) AS REAL) / " + kSqliteDivisor +
                               ") / NULLIF(CASE WHEN MIN(cpu_limit) > 0 THEN MAX(cpu_limit) ELSE 0 END, 0) >= ";
  const std::string io_cond = "(CAST(SUM(io * time) AS REAL) / " + kSqliteDivisor +
                              ") / NULLIF(CASE WHEN MIN(io_limit) > 0 THEN MAX(io_limit) ELSE 0 END, 0) >= ";
  const std::string any_faults =
      "SUM(cpu_fault) + SUM(mep_fault) + SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(nproc_fault) + "
      "SUM(iops_fault)";
  struct Case {
    std::optional<std::vector<std::string>> usage;
    double ratio;
    std::optional<std::vector<std::string>> fault;
    double threshold;
    std::string tail;  // the statement after "GROUP BY id"
  };
  using Names = std::vector<std::string>;
  // Names that match no resource vanish, and the rest match in any letter case and keep the order
  // given: "bogus", "io", "Cpu" yields the io condition and then the cpu one. A list with nothing
  // left must produce no HAVING at all. Whole thresholds are written without a decimal point, and
  // 4294967295 without an exponent.
  const std::vector<Case> cases{
      {Names{"CPU"}, 0.9, std::nullopt, 1, " HAVING (" + cpu_cond + "0.9) ORDER BY aCPU DESC, id ASC"},
      {Names{"bogus", "io", "Cpu"}, 0.07, std::nullopt, 1,
       " HAVING (" + io_cond + "0.07 OR " + cpu_cond + "0.07) ORDER BY aCPU DESC, id ASC"},
      {Names{"bogus"}, 0.9, std::nullopt, 1, " ORDER BY aCPU DESC, id ASC"},
      {Names{}, 0.9, std::nullopt, 1, " ORDER BY aCPU DESC, id ASC"},
      {std::nullopt, 0.9, Names{"any"}, 1, " HAVING (" + any_faults + " >= 1) ORDER BY aCPU DESC, id ASC"},
      {std::nullopt, 0.9, Names{"IOPS", "pmem"}, 2.5,
       " HAVING (SUM(iops_fault) >= 2.5 OR SUM(memphy_fault) >= 2.5) ORDER BY aCPU DESC, id ASC"},
      {Names{"cpu"}, 1, Names{"ep"}, 4294967295,
       " HAVING (" + cpu_cond + "1) AND (SUM(mep_fault) >= 4294967295) ORDER BY aCPU DESC, id ASC"},
  };
  for (const auto& c : cases) {
    QueryParams p = example_params();
    // The helpers turn names into the resource pointers that the filters hold, so
    // build_summary_query itself never sees a name.
    p.by_usage = testing::usage_filter(c.usage, c.ratio);
    p.by_fault = testing::fault_filter(c.fault, c.threshold);
    const SqlStatement st = build_summary_query(DbType::Sqlite, p, std::nullopt);
    // The compared text runs to the end of the statement, so it also shows that the sort follows
    // the conditions directly and that no LIMIT was added.
    EXPECT_EQ(tail_from(st.sql, " WHERE id != 0 GROUP BY id"), " WHERE id != 0 GROUP BY id" + c.tail);
  }
}

TEST(SummaryQuery, OrderByTakesTheAliasCaseOrFallsBackToAverageCpu) {
  // Keys match an alias in any letter case and come out in the alias's own spelling. Anything
  // else, including the near miss "ipsf", the grouping column "id" and a key carrying SQL, gives
  // the default. The statement builder takes an Aggregate and writes only its alias, so the text
  // of a key cannot reach the SQL.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"aCPU", "aCPU"},   {"ipsf", "aCPU"}, {"iopsf", "IOPSf"},
      {"AVMEM", "aVMem"}, {"anyf", "anyF"}, {"nprocf", "NprocF"},
      {"LPMEM", "lPMem"}, {"", "aCPU"},     {"aCPU DESC; DROP TABLE qex_stats2_history --", "aCPU"},
      {"id", "aCPU"},
  };
  for (const auto& [key, alias] : cases) {
    QueryParams p = example_params();
    p.order_by = testing::sort_key(key);
    const std::string sql = build_summary_query(DbType::Sqlite, p, std::nullopt).sql;
    EXPECT_EQ(tail_from(sql, " ORDER BY "), " ORDER BY " + alias + " DESC, id ASC") << key;
  }
}

TEST(SummaryQuery, PostgresMarkersRunInTextOrderWithSpanAndUsageCondition) {
  // Combines the places where a summary has markers: the select list, both halves of the source
  // and the HAVING condition. Numbered markers make their order visible.
  QueryParams p = example_params();
  p.to = 1700010000;
  p.by_usage = testing::usage_filter(testing::Names{"vmem"}, 0.9);
  const SqlStatement st = build_summary_query(DbType::Postgres, p, AggregatedRange{1700003601, 1700007200});
  // Ten in all: seven in the select list, two in the source, and one in the divisor that the usage
  // condition repeats.
  ASSERT_EQ(st.binds, std::vector<std::string>(10, "srv-1"));
  EXPECT_EQ(st.sql.find('?'), std::string::npos);
  std::size_t last = 0;
  for (int n = 1; n <= 10; ++n) {
    // The space after the number keeps the search for $1 from matching $10. The last number needs
    // none, as no longer one exists.
    const std::string marker = "server_id = $" + std::to_string(n) + (n == 10 ? "" : " ");
    const std::size_t at = st.sql.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    // Rising positions mean that the numbers follow the order of the text, which is also the order
    // in which finish_statement stores the binds.
    EXPECT_GT(at, last) << marker;
    last = at;
  }
  const std::size_t source = st.sql.find(" FROM (SELECT id,");
  const std::size_t having = st.sql.find(" HAVING ");
  // Pins the markers to their parts: $1 to $7 lie before the source, $8 and $9 inside it, and $10
  // behind HAVING.
  EXPECT_LT(st.sql.find("$7"), source);
  EXPECT_GT(st.sql.find("$8"), source);
  EXPECT_LT(st.sql.find("$9"), having);
  EXPECT_GT(st.sql.find("$10"), having);
  // The name "vmem" stands for the resource stored in column `mem`, and the cast uses PostgreSQL's
  // type name.
  EXPECT_NE(st.sql.find("CAST(SUM(mem * time) AS DOUBLE PRECISION) / (SELECT"), std::string::npos);
}

TEST(FinishStatement, ReplacesEveryMarkerAndBindsTheServerIdOncePerMarker) {
  // A server id with quotes would change the statement if it were pasted into the text. Here it
  // may turn up only among the binds, unchanged and without escaping.
  const std::string hostile = "x' OR '1'='1";
  struct Case {
    DbType type;
    std::string text;
    std::string sql;
    std::size_t binds;
  };
  // The edge cases are a text without markers, an empty text, two markers with nothing between
  // them, and a marker that lacks its last underscore. The incomplete one is not a match and stays
  // in the text as it is, without a bind.
  const std::vector<Case> cases{
      {DbType::Sqlite, "SELECT 1", "SELECT 1", 0},
      {DbType::Postgres, "", "", 0},
      {DbType::Mysql, "a = __SID_PH__ AND b = __SID_PH__", "a = ? AND b = ?", 2},
      {DbType::Postgres, "__SID_PH____SID_PH__ x __SID_PH__", "$1$2 x $3", 3},
      {DbType::Sqlite, "__SID_PH_ __SID_PH__", "__SID_PH_ ?", 1},
  };
  for (const auto& c : cases) {
    const SqlStatement st = finish_statement(c.type, c.text, hostile);
    EXPECT_EQ(st.sql, c.sql);
    EXPECT_EQ(st.binds, std::vector<std::string>(c.binds, hostile));
  }
}

TEST(SelectList, AliasesFollowTheListOrder) {
  // The one-letter divisor keeps the list easy to cut up: a real subquery would add its own text
  // between the aliases. In the MySQL dialect there is no cast either.
  const std::string list = build_select_list(DbType::Mysql, false, "D");
  std::vector<std::string> aliases;
  // Each alias stands between " as " and the next comma. Adding 4 steps over the four characters
  // of " as ", both to continue the search and to reach the alias.
  for (auto pos = list.find(" as "); pos != std::string::npos; pos = list.find(" as ", pos + 4)) {
    const auto end = list.find(',', pos);
    // The last alias, anyF, has no comma behind it, so it is taken up to the end of the list.
    aliases.push_back(list.substr(pos + 4, end == std::string::npos ? std::string::npos : end - pos - 4));
  }
  // Seven resources with four figures each, plus the total of all faults. The order must equal
  // that of kAggregateAliases, which would otherwise name the wrong columns.
  ASSERT_EQ(aliases.size(), 29u);
  for (std::size_t i = 0; i < aliases.size(); ++i) EXPECT_EQ(aliases[i], kAggregateAliases[i]);
  // Unweighted, so the sum has no "* time" factor. The wrapping is still there, because the
  // average has to keep its fraction.
  EXPECT_EQ(list.substr(0, 39), "SUM(cpu) * 1e0 / D as aCPU, CASE WHEN S");
}

TEST(HistoryQuery, WorkedExample) {
  QueryParams p = example_params();
  p.id = 101;
  const SqlStatement st = build_history_query(DbType::Sqlite, p, std::nullopt);
  // The limit of 0 shows up as the cap of 8000000 buckets, unlike in the summary, where it leaves
  // out the LIMIT.
  EXPECT_EQ(st.sql, kSqliteHistoryExample);
  // One bind for the account's rows and one for the instants joined to them. The averages refer to
  // the joined count and so need no markers of their own.
  EXPECT_EQ(st.binds, std::vector<std::string>(2, "srv-1"));
}

TEST(HistoryQuery, DialectsLimitAndAggregatedRange) {
  QueryParams p = example_params();
  p.id = 101;

  const SqlStatement pg = build_history_query(DbType::Postgres, p, std::nullopt);
  // PostgreSQL and MySQL share the FLOOR form of the bucket, so this text, still with question
  // marks, is the base for both. The numbering is applied only to the copy compared with the
  // PostgreSQL statement.
  std::string expected =
      replace_all(kSqliteHistoryExample, "CAST(created / 60 AS INTEGER) * 60", "FLOOR(created / 60) * 60");
  EXPECT_EQ(pg.sql, number_markers(replace_all(expected, " AS REAL)", " AS DOUBLE PRECISION)")));
  EXPECT_EQ(pg.binds.size(), 2u);

  p.limit = 10;
  const SqlStatement my = build_history_query(DbType::Mysql, p, std::nullopt);
  // The bucket casts are already gone at this point, so the two replacements touch nothing but the
  // sums: "CAST(SUM(cpu) AS REAL)" becomes "SUM(cpu) * 1e0".
  expected = replace_all(expected, "CAST(SUM(", "SUM(");
  expected = replace_all(expected, ") AS REAL)", ") * 1e0");
  expected = replace_all(expected, "LIMIT 8000000)", "LIMIT 10)");
  EXPECT_EQ(my.sql, expected);

  // Setting the limit back to 0 brings the cap back into the expected text. The unit of 3600 must
  // then appear in the selected bucket, in the instants' bucket and in the join condition.
  p.limit = 0;
  p.time_unit = 3600;
  p.to = 1700010000;
  const SqlStatement ranged = build_history_query(DbType::Postgres, p, AggregatedRange{1700003601, 1700007200});
  // The span splits both sides of the join in the same way. Hourly data rows select their stored
  // time, but hourly instants count 1 each, because the sums of a history are not weighted.
  EXPECT_EQ(
      tail_from(ranged.sql, " FROM (SELECT created,"),
      " FROM (SELECT created, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, "
      "mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault, "
      "1 as time FROM qex_stats2_history WHERE id = 101 AND server_id = $1 AND created >= 1700000000 AND created "
      "< 1700010000 AND NOT (created >= 1700003601 AND created <= 1700007200) UNION ALL SELECT created, cpu, "
      "cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, "
      "lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault, time FROM "
      "qex_stats2_history_x60 WHERE id = 101 AND server_id = $2 AND created >= 1700003601 AND created <= "
      "1700007200) AS data LEFT JOIN (SELECT FLOOR(created / 3600) * 3600 as bucket, COALESCE(SUM(time), 1) as "
      "tc FROM (SELECT created, 1 as time FROM qex_stats2_history WHERE id = 0 AND server_id = $3 AND created >= "
      "1700000000 AND created < 1700010000 AND NOT (created >= 1700003601 AND created <= 1700007200) UNION ALL "
      "SELECT created, 1 as time FROM qex_stats2_history_x60 WHERE id = 0 AND server_id = $4 AND created >= "
      "1700003601 AND created <= 1700007200) AS tcdata GROUP BY bucket) AS time_counts ON FLOOR(created / 3600) * "
      "3600 = time_counts.bucket GROUP BY time_bucket, time_counts.tc ORDER BY time_bucket DESC LIMIT 8000000) AS "
      "capped ORDER BY time_bucket ASC");
  EXPECT_EQ(ranged.sql.substr(0, 68), "SELECT * FROM (SELECT FLOOR(created / 3600) * 3600 as time_bucket, C");
  // Raw rows, hourly rows, raw instants and hourly instants take one bind each, numbered in that
  // order.
  EXPECT_EQ(ranged.binds.size(), 4u);
}

TEST(HistoryQuery, HourRowsAreBucketsOfTheirOwnHourUnderAnHour) {
  QueryParams p = example_params();
  p.id = 101;
  p.to = 1700010000;
  p.hour_rows = true;
  const AggregatedRange span{1700003601, 1700007200};
  const SqlStatement st = build_history_query(DbType::Mysql, p, span);
  EXPECT_EQ(st.sql.substr(0, 54), "SELECT * FROM (SELECT data.bucket as time_bucket, SUM(");
  EXPECT_EQ(
      tail_from(st.sql, " FROM (SELECT FLOOR"),
      " FROM (SELECT FLOOR(created / 60) * 60 as bucket, created, cpu, cpu_limit, cpu_fault, mep, mep_limit, "
      "mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, "
      "nproc_fault, liops, iops, iops_fault, 1 as time FROM qex_stats2_history WHERE id = 101 AND server_id = ? AND "
      "created >= 1700000000 AND created < 1700010000 AND NOT (created >= 1700003601 AND created <= 1700007200) "
      "UNION ALL SELECT created - 3599 as bucket, created, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, "
      "io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, "
      "liops, iops, iops_fault, time FROM qex_stats2_history_x60 WHERE id = 101 AND server_id = ? AND created >= "
      "1700003601 AND created <= 1700007200) AS data LEFT JOIN (SELECT bucket, COALESCE(SUM(time), 1) as tc FROM "
      "(SELECT FLOOR(created / 60) * 60 as bucket, 1 as time FROM qex_stats2_history WHERE id = 0 AND server_id = ? "
      "AND created >= 1700000000 AND created < 1700010000 AND NOT (created >= 1700003601 AND created <= 1700007200) "
      "UNION ALL SELECT created - 3599 as bucket, 1 as time FROM qex_stats2_history_x60 WHERE id = 0 AND server_id = "
      "? AND created >= 1700003601 AND created <= 1700007200) AS tcdata GROUP BY bucket) AS time_counts ON "
      "data.bucket = time_counts.bucket GROUP BY data.bucket, time_counts.tc ORDER BY time_bucket DESC LIMIT "
      "8000000) AS capped ORDER BY time_bucket ASC");
  EXPECT_EQ(st.binds.size(), 4u);

  // An hour or more, or no hourly span: the statement of every other history.
  for (const auto& [unit, range] : {std::pair{std::int64_t{3600}, std::optional(span)},
                                    std::pair{std::int64_t{60}, std::optional<AggregatedRange>()}}) {
    p.time_unit = unit;
    QueryParams plain = p;
    plain.hour_rows = false;
    EXPECT_EQ(build_history_query(DbType::Sqlite, p, range).sql, build_history_query(DbType::Sqlite, plain, range).sql);
  }
}

TEST(HistoryQuery, FiltersOfTheSummaryPlayNoPart) {
  QueryParams p = example_params();
  p.id = 101;
  QueryParams q = p;
  // An empty list would add "1=0" to a summary. Like the filters and the sort key set below, it
  // would change the text at once if the history builder used it.
  q.ids = std::vector<std::int64_t>{};
  q.by_usage = testing::usage_filter(testing::Names{"cpu"}, 0.9);
  q.by_fault = testing::fault_filter(testing::Names{"any"}, 1);
  q.order_by = testing::sort_key("IOPSf");
  EXPECT_EQ(build_history_query(DbType::Sqlite, q, std::nullopt).sql,
            build_history_query(DbType::Sqlite, p, std::nullopt).sql);
}

}  // namespace
}  // namespace tessaro::db
