// Tests of the JSON document around the records: key order, the lists of each report kind, the
// limit cut, and the brell fields.
#include "report/json/json_report.h"

#include <gtest/gtest.h>

#include "report/test_reports.h"

namespace tessaro::report {
namespace {

TEST(Document, KeyOrderAndBrellFields) {
  ReportInfo info;
  info.timestamp = 1700000000;
  info.brell = {"disabled", std::nullopt, std::nullopt};
  const NoRecords none;
  EXPECT_EQ(json_document(Report{info, none, none}),
            R"({"result":"success","timestamp":1700000000,"users":[],"resellers":[],"mySqlBrell":"disabled"})");
  info.kind = ReportKind::History;
  EXPECT_EQ(json_document(Report{info, none, none}),
            R"({"result":"success","timestamp":1700000000,"user":[],"mySqlBrell":"disabled"})");

  plugins::BrellStatus stopped{"error", "%(util)s is down",
                               std::map<std::string, std::string>{{"util", "MySQL brell"}, {"command", "x"}}};
  EXPECT_EQ(plain_document("Failed to connect to database", 5, stopped),
            R"({"result":"Failed to connect to database","timestamp":5,"mySqlBrell":"error",)"
            R"("warning":"%(util)s is down","context":{"command":"x","util":"MySQL brell"}})");
}

TEST(Document, ListsHoldTheRecordsInTheirOrder) {
  const testing::SmallSummary s;
  const std::string doc = json_document(s.report());
  const JsonRecordWriter writer(s.about.columns);
  std::string users, resellers;
  JsonWriter u(users), rs(resellers);
  Record r;
  u.begin_array();
  for (std::size_t i = 0; i < s.accounts.size(); ++i) {
    s.accounts.get(i, r);
    writer.write(u, r);
  }
  u.end_array();
  rs.begin_array();
  s.resellers.get(0, r);
  writer.write(rs, r);
  rs.end_array();
  EXPECT_EQ(doc, R"({"result":"success","timestamp":1709290800,"users":)" + users + R"(,"resellers":)" + resellers +
                     R"(,"mySqlBrell":"enabled"})");
  // The accounts in merge order: the three QEX rows, then the brell-only account.
  EXPECT_NE(users.find(R"("id":2004)"), std::string::npos);
  EXPECT_LT(users.find(R"("id":2001)"), users.find(R"("id":2003)"));

  // --limit cuts the accounts, never the resellers.
  const AccountRecords two(s.merged, s.builder, 2);
  const std::string cut = json_document(Report{s.about, two, s.resellers});
  EXPECT_EQ(cut.find(R"("id":2003)"), std::string::npos);
  EXPECT_NE(cut.find(R"("id":1000000500)"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::report
