// Golden CSV and TSV of a small report, the formula guard and the quoting.
#include "report/delimited/delimited.h"

#include <gtest/gtest.h>

#include "report/test_reports.h"

namespace tessaro::report {
namespace {

TEST(Delimited, SummaryAsCsv) {
  const testing::SmallSummary s;
  EXPECT_EQ(delimited_text(s.report(), {}),
            "kind,id,username,domain,reseller,from,from_iso,to,to_iso,cpu_usage,cpu_limit,cpu_faults,pmem_usage,"
            "pmem_limit,pmem_faults,mysql_cpu_usage,mysql_cpu_limit,mysql_io_usage,mysql_io_limit\r\n"
            "account,2001,alice,alice.example,res1,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+"
            "00:00,1.5,2.0,3,99614720.0,104857600.0,0,12.3,400,3670016,3145728\r\n"
            "account,2002,\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d,a-very-long-domain-name-for-cutting.example."
            "com,res1,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,0.5,0.0,0,0.0,0.0,0,0."
            "0,100,0,5120\r\n"
            "account,2003,'=cmd|\xef\xbf\xbd[31mevil\xef\xbf\xbd[0m,N/A,N/A,1709287200,2024-03-01T10:00:00+00:00,"
            "1709290800,2024-03-01T11:00:00+00:00,12.25,100.0,0,4096.0,8192.0,0,0.0,0,0,0\r\n"
            "account,2004,N/A,N/A,N/A,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,0.0,0."
            "0,0,0.0,0.0,0,1.0,0,0,0\r\n"
            "reseller,1000000500,res1,,,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,4.0,"
            "10.0,1,0.0,0.0,0,,,,\r\n");
}

TEST(Delimited, HistoryAsTsvWithLocalTimes) {
  const testing::SmallHistory h;
  const LocalClock zone([](std::int64_t) { return ZoneSpan{-12600}; });
  EXPECT_EQ(delimited_text(h.report(), {Delimiter::Tab, &zone}),
            "from\tfrom_iso\tto\tto_iso\tcpu_usage\tcpu_limit\tcpu_faults\tmysql_cpu_usage\tmysql_cpu_limit\tmysql_io_"
            "usage\tmysql_io_limit\n"
            "1709287200\t2024-03-01T06:30:00-03:30\t1709287260\t2024-03-01T06:31:00-03:30\t1.0\t2.0\t0\t0.0\t50\t0\t"
            "1024\n"
            "1709287260\t2024-03-01T06:31:00-03:30\t1709287320\t2024-03-01T06:32:00-03:30\t1.9\t2.0\t1\t5.0\t10\t0\t"
            "0\n"
            "1709287320\t2024-03-01T06:32:00-03:30\t1709287380\t2024-03-01T06:33:00-03:30\t0.25\t2.0\t0\t0.0\t50\t0\t"
            "1024\n"
            "1709287290\t2024-03-01T06:31:30-03:30\t1709287350\t2024-03-01T06:32:30-03:30\t0.0\t0.0\t0\t5.0\t10\t0\t"
            "0\n");
}

TEST(Delimited, TextFieldsAreNeverFormulasAndKeepTheirShape) {
  const struct {
    std::string text;
    std::string csv;
    std::string tsv;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"=1+2", "'=1+2", "'=1+2"},
      {"+1", "'+1", "'+1"},
      {"-1", "'-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", " =1", " =1"},  // a leading tab is a space; a space before = is no formula
      {"\r=1", " =1", " =1"},
      {"a,b", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"=a,\"b\"", "\"'=a,\"\"b\"\"\"", "'=a,\"b\""},
      {"line\nbreak\ttab", "line break tab", "line break tab"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string csv, tsv;
    append_text_field(csv, c.text, Delimiter::Comma);
    append_text_field(tsv, c.text, Delimiter::Tab);
    EXPECT_EQ(csv, c.csv) << c.text;
    EXPECT_EQ(tsv, c.tsv) << c.text;
  }
}

TEST(Delimited, HeadersDependOnTheColumnsOnly) {
  ReportInfo info;
  info.columns = make_column_set(testing::columns_named({"io", "disk", "mysql", "cpu", "io"}));
  EXPECT_EQ(delimited_header(info),
            (std::vector<std::string>{
                "kind",           "id",         "username",    "domain",          "reseller",        "from",
                "from_iso",       "to",         "to_iso",      "io_usage",        "io_limit",        "io_faults",
                "disk_usage",     "disk_limit", "disk_faults", "mysql_cpu_usage", "mysql_cpu_limit", "mysql_io_usage",
                "mysql_io_limit", "cpu_usage",  "cpu_limit",   "cpu_faults"}));
  info.mysql = MysqlFigures::Wanted;  // brell configured or not: the same names
  info.brell = {"enabled", std::nullopt, std::nullopt};
  EXPECT_EQ(delimited_header(info).size(), 22u);
}

}  // namespace
}  // namespace tessaro::report
