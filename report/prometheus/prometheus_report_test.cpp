// Tests of the Prometheus text of a summary: each family once, with its samples together, names
// with their units, identity on one info series and every other series labelled by id, the JSON
// document's figures, where the data end, the cursor's counters, and the text in parts.
#include "report/prometheus/prometheus_report.h"

#include <gtest/gtest.h>

#include <charconv>
#include <sstream>

#include "report/prometheus/prometheus.h"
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

bool has_line(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

std::string shortest(double v) {
  std::string out;
  append_sample_value(out, v);
  return out;
}

TEST(PrometheusReport, FamiliesInRequestOrderWithTheirUnits) {
  testing::SmallSummary s;
  s.about.newest_looked_up = true;
  s.about.newest_sample = s.about.to - 45;
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "# TYPE "), (std::vector<std::string>{
                                                 "# TYPE tessaro_report_window_seconds gauge",
                                                 "# TYPE tessaro_report_window_end_timestamp_seconds gauge",
                                                 "# TYPE tessaro_report_accounts gauge",
                                                 "# TYPE tessaro_report_data_end_timestamp_seconds gauge",
                                                 "# TYPE tessaro_report_data_age_seconds gauge",
                                                 "# TYPE tessaro_account_info gauge",
                                                 "# TYPE tessaro_account_cpu_cores gauge",
                                                 "# TYPE tessaro_account_cpu_limit_cores gauge",
                                                 "# TYPE tessaro_account_physical_memory_bytes gauge",
                                                 "# TYPE tessaro_account_physical_memory_limit_bytes gauge",
                                                 "# TYPE tessaro_account_mysql_cpu_percent gauge",
                                                 "# TYPE tessaro_account_mysql_cpu_limit_percent gauge",
                                                 "# TYPE tessaro_account_mysql_io_bytes_per_second gauge",
                                                 "# TYPE tessaro_account_mysql_io_limit_bytes gauge",
                                                 "# TYPE tessaro_account_limit_faults gauge",
                                                 "# TYPE tessaro_reseller_info gauge",
                                                 "# TYPE tessaro_reseller_cpu_cores gauge",
                                                 "# TYPE tessaro_reseller_cpu_limit_cores gauge",
                                                 "# TYPE tessaro_reseller_physical_memory_bytes gauge",
                                                 "# TYPE tessaro_reseller_physical_memory_limit_bytes gauge",
                                                 "# TYPE tessaro_reseller_limit_faults gauge",
                                             }));
  EXPECT_EQ(lines_starting(text, "# HELP tessaro_account_physical_memory_limit_bytes "),
            std::vector<std::string>{"# HELP tessaro_account_physical_memory_limit_bytes Limit of the account's "
                                     "physical memory, in bytes; 0 means no limit"});
  // The data end 45 seconds before the run: a stopped collector shows as a growing age.
  EXPECT_TRUE(has_line(text, "tessaro_report_data_end_timestamp_seconds " + std::to_string(s.about.to - 45)));
  EXPECT_TRUE(has_line(text, "tessaro_report_data_age_seconds 45"));
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(PrometheusReport, IdentityOnOneInfoSeriesTheFiguresByIdAlone) {
  testing::SmallSummary s;
  s.passwd[2003] = "q\"b\\s\nl\x07\x1b[2J\xc2\x9b";
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "tessaro_account_info"),
            (std::vector<std::string>{
                "tessaro_account_info{id=\"2001\",username=\"alice\",reseller=\"res1\",domain=\"alice.example\"} 1",
                "tessaro_account_info{id=\"2002\",username=\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d\","
                "reseller=\"res1\",domain=\"a-very-long-domain-name-for-cutting.example.com\"} 1",
                // Controls as the table shows them: nothing in the file drives a terminal.
                "tessaro_account_info{id=\"2003\",username=\"q\\\"b\\\\\\\\s\\\\x0al\\\\x07\\\\x1b[2J\\\\x9b\","
                "reseller=\"N/A\",domain=\"N/A\"} 1",
                "tessaro_account_info{id=\"2004\",username=\"N/A\",reseller=\"N/A\",domain=\"N/A\"} 1",
            }));
  EXPECT_EQ(lines_starting(text, "tessaro_account_cpu_cores"),
            (std::vector<std::string>{
                "tessaro_account_cpu_cores{id=\"2001\"} 1.5", "tessaro_account_cpu_cores{id=\"2002\"} 0.5",
                "tessaro_account_cpu_cores{id=\"2003\"} 12.25", "tessaro_account_cpu_cores{id=\"2004\"} 0"}));
  // Memory in bytes as the document has it; MySQL figures from the sample or the helper's limits,
  // the I/O volume as a rate over the hour's window.
  EXPECT_TRUE(has_line(text, "tessaro_account_physical_memory_bytes{id=\"2001\"} 99614720"));
  EXPECT_TRUE(has_line(text, "tessaro_account_mysql_cpu_percent{id=\"2001\"} 12.3"));
  EXPECT_TRUE(has_line(text, "tessaro_account_mysql_io_bytes_per_second{id=\"2001\"} " + shortest(3670016.0 / 3600)));
  EXPECT_TRUE(has_line(text, "tessaro_account_mysql_io_limit_bytes{id=\"2002\"} 5120"));
  EXPECT_TRUE(has_line(text, "tessaro_account_limit_faults{id=\"2001\",resource=\"cpu\"} 3"));
  EXPECT_TRUE(has_line(text, "tessaro_reseller_info{id=\"1000000500\",reseller=\"res1\"} 1"));
  EXPECT_TRUE(has_line(text, "tessaro_reseller_cpu_cores{id=\"1000000500\"} 4"));
  EXPECT_TRUE(has_line(text, "tessaro_reseller_limit_faults{id=\"1000000500\",resource=\"cpu\"} 1"));
  EXPECT_TRUE(has_line(text, "tessaro_report_accounts 4"));
  EXPECT_TRUE(has_line(text, "tessaro_report_window_seconds 3600"));
  // Series per account: its info, average, limit and faults of each resource, four MySQL figures.
  EXPECT_EQ(lines_starting(text, "tessaro_account_").size(), 4u * (1 + 2 * 3 + 4));
  // Without data, nothing says where they end.
  EXPECT_TRUE(lines_starting(text, "tessaro_report_data_").empty());
}

TEST(PrometheusReport, OnlyResourcesAndTheMysqlFiguresTheReportHas) {
  testing::SmallSummary s;
  s.about.columns = make_column_set(testing::columns_named({"disk", "cpu"}));
  s.about.mysql = MysqlFigures::NotWanted;
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "# TYPE tessaro_account_"),
            (std::vector<std::string>{"# TYPE tessaro_account_info gauge", "# TYPE tessaro_account_cpu_cores gauge",
                                      "# TYPE tessaro_account_cpu_limit_cores gauge",
                                      "# TYPE tessaro_account_limit_faults gauge"}));
  EXPECT_EQ(text.find("resource=\"disk\""), std::string::npos);
}

TEST(PrometheusReport, WhatTheDataSayForPeople) {
  testing::SmallSummary s;
  s.about.rules = Rules::People;
  // Two samples of 3 and 4 MiB: their mean is the record's figure, their sum the window's volume.
  const db::BrellFigures two{.key = 2001, .samples = 2, .sum_cpu = 20, .sum_io = 7, .latest = 1, .limit_cpu = 400};
  const db::BrellFigures alone{.key = 2004, .samples = 1, .sum_cpu = 1, .latest = 1};
  s.merged[0] = {&s.rows[0], nullptr, 2001, &two};
  s.merged[3] = {nullptr, nullptr, 2004, &alone};
  const std::string text = prometheus_text(s.report());
  EXPECT_TRUE(
      has_line(text, "tessaro_account_mysql_io_bytes_per_second{id=\"2001\"} " + shortest(7.0 * 1048576 / 3600)));
  EXPECT_TRUE(has_line(text, "tessaro_account_mysql_cpu_percent{id=\"2001\"} 10"));
  // A source without figures has no series: 2004 has no QEX row, 2002 no MySQL sample.
  EXPECT_TRUE(lines_starting(text, "tessaro_account_cpu_cores{id=\"2004\"}").empty());
  EXPECT_TRUE(lines_starting(text, "tessaro_account_limit_faults{id=\"2004\"").empty());
  EXPECT_TRUE(has_line(text, "tessaro_account_mysql_cpu_percent{id=\"2004\"} 1"));
  EXPECT_TRUE(lines_starting(text, "tessaro_account_mysql_cpu_percent{id=\"2002\"}").empty());
  EXPECT_TRUE(has_line(text, "tessaro_account_mysql_io_limit_bytes{id=\"2002\"} 5120"));  // the helper's limit
  EXPECT_TRUE(has_line(text, "tessaro_account_cpu_cores{id=\"2002\"} 0.5"));
}

TEST(PrometheusReport, TheCursorsCountersForEveryAccountItKnows) {
  testing::SmallSummary s;
  FaultTotals totals;
  totals.accounts.push_back({2001, {7, 0, 0, 1, 0, 0, 0}});
  totals.accounts.push_back({2999, {}});  // not in this window, still counted
  totals.resellers.push_back({1000000500, {2, 0, 0, 0, 0, 0, 0}});
  s.about.fault_totals = &totals;
  const std::string text = prometheus_text(s.report());
  EXPECT_EQ(lines_starting(text, "# TYPE tessaro_account_limit_faults_total"),
            std::vector<std::string>{"# TYPE tessaro_account_limit_faults_total counter"});
  EXPECT_TRUE(has_line(text, "tessaro_account_limit_faults_total{id=\"2001\",resource=\"cpu\"} 7"));
  EXPECT_TRUE(has_line(text, "tessaro_account_limit_faults_total{id=\"2001\",resource=\"pmem\"} 1"));
  EXPECT_TRUE(has_line(text, "tessaro_account_limit_faults_total{id=\"2999\",resource=\"iops\"} 0"));
  EXPECT_TRUE(has_line(text, "tessaro_reseller_limit_faults_total{id=\"1000000500\",resource=\"cpu\"} 2"));
  // Every resource of every account, whatever --show holds.
  EXPECT_EQ(lines_starting(text, "tessaro_account_limit_faults_total{").size(), 2 * db::kResources.size());
}

// Many accounts of fixed figures, made without a builder.
class ManyAccounts final : public RecordList {
 public:
  ManyAccounts(std::size_t n, std::size_t columns) : n_(n), columns_(columns) {}
  std::size_t size() const override { return n_; }
  void get(std::size_t i, Record& out) const override {
    out.kind = RecordKind::Account;
    out.id = 1000 + static_cast<std::int64_t>(i);
    out.username = "user" + std::to_string(i);
    out.reseller = "res";
    out.domain = "example.com";
    out.figures.assign(columns_, ColumnFigures{Number::of(0.125 * static_cast<double>(i)), Number::of(4.0), 1, {}, 0});
  }

 private:
  std::size_t n_;
  std::size_t columns_;
};

TEST(PrometheusReport, InPartsTheSameText) {
  testing::SmallSummary s;
  s.about.mysql = MysqlFigures::NotWanted;
  s.about.columns = make_column_set(testing::columns_named({"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops"}));
  const ManyAccounts many(3000, s.about.columns.columns.size());
  const NoRecords none;
  const Report report{s.about, many, none};
  const std::string whole = prometheus_text(report);

  struct Parts final : OutputSink {
    std::vector<std::string> parts;
    void write(std::string_view part) override { parts.emplace_back(part); }
  } sink;
  const std::string rest = prometheus_text(report, &sink);
  ASSERT_GT(sink.parts.size(), 10u);
  std::string joined;
  for (const auto& p : sink.parts) {
    EXPECT_LT(p.size(), std::size_t{1} << 16);
    joined += p;
  }
  EXPECT_EQ(joined + rest, whole);
  EXPECT_EQ(lines_starting(whole, "tessaro_account_").size(), 3000u * (1 + 3 * 7));
}

}  // namespace
}  // namespace tessaro::report
