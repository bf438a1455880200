// Tests of the Prometheus text of a summary: each family once, with its samples together, names
// with their units, the JSON document's figures, labels escaped, resellers in families of their own.
#include "report/prometheus/prometheus_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "report/test_reports.h"

namespace tessaro::report {
namespace {

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

TEST(PrometheusReport, FamiliesInRequestOrderWithTheirUnits) {
  const testing::SmallSummary s;
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "# TYPE "), (std::vector<std::string>{
                                                 "# TYPE tessaro_report_window_seconds gauge",
                                                 "# TYPE tessaro_report_window_end_timestamp_seconds gauge",
                                                 "# TYPE tessaro_report_accounts gauge",
                                                 "# TYPE tessaro_account_cpu_cores gauge",
                                                 "# TYPE tessaro_account_cpu_limit_cores gauge",
                                                 "# TYPE tessaro_account_physical_memory_bytes gauge",
                                                 "# TYPE tessaro_account_physical_memory_limit_bytes gauge",
                                                 "# TYPE tessaro_account_mysql_cpu gauge",
                                                 "# TYPE tessaro_account_mysql_cpu_limit gauge",
                                                 "# TYPE tessaro_account_mysql_io_bytes gauge",
                                                 "# TYPE tessaro_account_mysql_io_limit_bytes gauge",
                                                 "# TYPE tessaro_account_limit_faults gauge",
                                                 "# TYPE tessaro_reseller_cpu_cores gauge",
                                                 "# TYPE tessaro_reseller_cpu_limit_cores gauge",
                                                 "# TYPE tessaro_reseller_physical_memory_bytes gauge",
                                                 "# TYPE tessaro_reseller_physical_memory_limit_bytes gauge",
                                                 "# TYPE tessaro_reseller_limit_faults gauge",
                                             }));
  EXPECT_EQ(lines_starting(text, "# HELP tessaro_account_physical_memory_limit_bytes "),
            std::vector<std::string>{"# HELP tessaro_account_physical_memory_limit_bytes Limit of the account's "
                                     "physical memory, in bytes; 0 means no limit"});
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(PrometheusReport, TheDocumentsFiguresUnderEscapedLabels) {
  testing::SmallSummary s;
  s.passwd[2003] = "q\"b\\s\nl";
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "tessaro_account_cpu_cores"),
            (std::vector<std::string>{
                "tessaro_account_cpu_cores{id=\"2001\",username=\"alice\",reseller=\"res1\"} 1.5",
                "tessaro_account_cpu_cores{id=\"2002\",username=\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d\","
                "reseller=\"res1\"} 0.5",
                "tessaro_account_cpu_cores{id=\"2003\",username=\"q\\\"b\\\\s\\nl\",reseller=\"N/A\"} 12.25",
                "tessaro_account_cpu_cores{id=\"2004\",username=\"N/A\",reseller=\"N/A\"} 0",
            }));
  // Memory in bytes as the document has it; MySQL figures from the sample or the helper's limits.
  const auto has = [&text](const std::string& line) { return text.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("tessaro_account_physical_memory_bytes{id=\"2001\",username=\"alice\",reseller=\"res1\"} 99614720"));
  EXPECT_TRUE(has("tessaro_account_mysql_cpu{id=\"2001\",username=\"alice\",reseller=\"res1\"} 12.3"));
  EXPECT_TRUE(has("tessaro_account_mysql_io_bytes{id=\"2001\",username=\"alice\",reseller=\"res1\"} 3670016"));
  EXPECT_TRUE(
      has("tessaro_account_mysql_io_limit_bytes{id=\"2002\",username=\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"
          "\xe5\x90\x8d\",reseller=\"res1\"} 5120"));
  EXPECT_TRUE(has("tessaro_account_limit_faults{id=\"2001\",username=\"alice\",reseller=\"res1\",resource=\"cpu\"} 3"));
  EXPECT_TRUE(has("tessaro_reseller_cpu_cores{id=\"1000000500\",reseller=\"res1\"} 4"));
  EXPECT_TRUE(has("tessaro_reseller_limit_faults{id=\"1000000500\",reseller=\"res1\",resource=\"cpu\"} 1"));
  EXPECT_TRUE(has("tessaro_report_accounts 4"));
  EXPECT_TRUE(has("tessaro_report_window_seconds 3600"));
  // Series per account: average, limit and faults of each resource, and four MySQL figures.
  EXPECT_EQ(lines_starting(text, "tessaro_account_").size(), 4u * (2 * 3 + 4));
}

TEST(PrometheusReport, OnlyResourcesAndTheMysqlFiguresTheReportHas) {
  testing::SmallSummary s;
  s.about.columns = make_column_set(testing::columns_named({"disk", "cpu"}));
  s.about.mysql = MysqlFigures::NotWanted;
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "# TYPE tessaro_account_"),
            (std::vector<std::string>{"# TYPE tessaro_account_cpu_cores gauge",
                                      "# TYPE tessaro_account_cpu_limit_cores gauge",
                                      "# TYPE tessaro_account_limit_faults gauge"}));
  EXPECT_EQ(text.find("resource=\"disk\""), std::string::npos);
}

}  // namespace
}  // namespace tessaro::report
