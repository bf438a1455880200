// Tests of the choice between the in-process reports and the report statements: the reasons,
// and the diagnostic records that tell a run which way it went and why.
#include "db/queries/evaluation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/testing/test_support.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/brell_history.h"
#include "db/queries/test_database.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

using core::test_support::DiagCapture;
using testing::TempStatsFile;

// Checks the choice at three levels: the connection handed out, the table of reasons, and the
// records that real reports leave in the diagnostic log. The last level runs one summary, one
// history and one brell query on the same small file and compares the captured records as a whole,
// so a missing, extra or reordered record fails. F is a whole hour (472223 * 3600), and the rows
// lie 60 seconds after it.
constexpr std::int64_t F = 1700002800;

std::vector<std::string> info(const DiagCapture& capture) {
  // Keeps the order of logging, which the comparison relies on; records of other levels are
  // dropped.
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == core::DiagLevel::Info) out.push_back(r.text);
  return out;
}

TEST(InProcessConnection, OnlyAnSqliteFileAskedToComputeInProcess) {
  TempStatsFile f;
  StatsDb db = f.open();
  const auto chosen = in_process_connection(db, {});
  ASSERT_TRUE(chosen.has_value());
  // The same object, not just the same type: scans must run on the connection that db holds.
  EXPECT_EQ(*chosen, &dynamic_cast<SqliteBackend&>(db.backend()));
  EXPECT_EQ(in_process_connection(db, testing::kByStatements), std::unexpected(Fallback::StatementsChosen));

  // The database type decides, whatever the connection behind it.
  auto backend = SqliteBackend::open(f.path());
  ASSERT_TRUE(backend.has_value());
  // The cast to SqliteBackend would succeed here, so NotSqlite can come only from the type check.
  StatsDb labelled(DbType::Postgres, std::move(*backend));
  EXPECT_EQ(in_process_connection(labelled, {}), std::unexpected(Fallback::NotSqlite));
}

TEST(FallbackText, EveryReasonHasASentenceOfItsOwn) {
  std::set<std::string_view> texts;
  // FailedScan has to stay the last enumerator: it ends this loop and gives the expected count, 9
  // + 1 = 10.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(Fallback::FailedScan); ++i) {
    const std::string_view text = fallback_text(static_cast<Fallback>(i));
    EXPECT_FALSE(text.empty()) << i;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(Fallback::FailedScan) + 1);
}

TEST(NoteEvaluation, ARunSaysWhichWayEachReportWentAndWhy) {
  TempStatsFile f;
  f.exec(
      "INSERT INTO qex_stats2_history (id, created, server_id, cpu) VALUES (0, 1700002860, 'srv', 0), "
      "(7, 1700002860, 'srv', 100);");
  StatsDb db = f.open();
  QueryParams summary = testing::window_params(F, F + 600);
  QueryParams history = summary;
  history.id = 7;
  // A width of 0 is below 1, which sends this history to the statements while the summary of the
  // same window stays in-process.
  history.time_unit = 0;
  BrellQueryParams brell;
  brell.server_id = "srv";

  DiagCapture capture;
  ASSERT_TRUE(history_show(db, summary).has_value());
  ASSERT_TRUE(history_show(db, history).has_value());
  ASSERT_TRUE(query_brell_history(db, brell, testing::kByStatements).has_value());
  EXPECT_EQ(info(capture),
            (std::vector<std::string>{
                "history_show: summary computed in-process",
                "history_show: history computed by the report statements: the bucket width is below 1",
                "query_brell_history: samples computed by the report statements: the report statements were asked "
                "for",
            }));
}

}  // namespace
}  // namespace tessaro::db
