// Golden CSV and TSV of a small report, the formula guard and the quoting.
#include "report/delimited/delimited.h"

#include <gtest/gtest.h>

#include "report/test_reports.h"

namespace tessaro::report {
namespace {

TEST(Delimited, SummaryAsCsv) {
  testing::SmallSummary s;
  s.about.rules = Rules::People;
  EXPECT_EQ(delimited_text(s.report(), {}),
            "kind,id,username,domain,reseller,from,from_iso,to,to_iso,cpu_usage,cpu_limit,cpu_faults,pmem_usage,pmem_"
            "limit,pmem_faults,mysql_cpu_usage,mysql_cpu_limit,mysql_io_usage,mysql_io_limit,mysql_samples,mysql_"
            "restricted,any_faults,first_fault,first_fault_iso,last_fault,last_fault_iso\r\n"
            "account,2001,alice,alice.example,res1,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+"
            "00:00,1.5,2.0,3,99614720.0,104857600.0,0,12.3,400,3670016,3145728,1,0,0,,,,\r\n"
            "account,2002,\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE5\x90\x8D,a-very-long-domain-name-for-cutting.example."
            "com,res1,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,0.5,0.0,0,0.0,0.0,0,,"
            "100,,5120,0,,0,,,,\r\n"
            "account,2003,'=cmd|\xEF\xBF\xBD[31mevil\xEF\xBF\xBD[0m,N/A,N/"
            "A,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,12.25,100.0,0,4096.0,8192.0,0,"
            ",,,,0,,0,,,,\r\n"
            "account,2004,N/A,N/A,N/"
            "A,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,,,,,,,1.0,0,0,0,1,0,,,,,\r\n"
            "reseller,1000000500,res1,,,1709287200,2024-03-01T10:00:00+00:00,1709290800,2024-03-01T11:00:00+00:00,4.0,"
            "10.0,1,0.0,0.0,0,,,,,,,0,,,,\r\n");
}

TEST(Delimited, HistoryAsTsvWithLocalTimes) {
  const testing::FoldedHistory h;
  const LocalClock zone([](std::int64_t) { return ZoneSpan{-12600}; });
  EXPECT_EQ(delimited_text(h.report(), {Delimiter::Tab, &zone}),
            "id\tusername\tfrom\tfrom_iso\tto\tto_iso\tcpu_usage\tcpu_limit\tcpu_faults\tmysql_cpu_usage\tmysql_cpu_"
            "limit\tmysql_io_usage\tmysql_io_limit\tmysql_samples\tmysql_restricted\n"
            "2001\talice\t1709287200\t2024-03-01T06:30:00-03:30\t1709287260\t2024-03-01T06:31:00-03:30\t1.0\t2."
            "0\t0\t\t50\t\t1024\t0\t\n"
            "2001\talice\t1709287260\t2024-03-01T06:31:00-03:30\t1709287320\t2024-03-01T06:32:00-03:30\t1.9\t2.0\t1\t4."
            "5\t10\t786432\t2097152\t2\t1\n"
            "2001\talice\t1709287320\t2024-03-01T06:32:00-03:30\t1709287380\t2024-03-01T06:33:00-03:30\t0.25\t2."
            "0\t0\t\t50\t\t1024\t0\t\n"
            "2001\talice\t1709287380\t2024-03-01T06:33:00-03:30\t1709287440\t2024-03-01T06:34:00-03:30\t\t\t\t2."
            "0\t10\t0\t0\t1\t0\n");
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
      // CSV keeps a field on its row with a space; TSV escapes as linear TSV. Neither is a formula.
      {"\t=1", " =1", "\\t=1"},
      {"\r=1", " =1", "\\r=1"},
      {"back\\slash", "back\\slash", "back\\\\slash"},
      {"\"quoted", "\"\"\"quoted\"", "\"quoted"},  // a leading quote: CSV quotes the field
      {"a,b", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"=a,\"b\"", "\"'=a,\"\"b\"\"\"", "'=a,\"b\""},
      {"line\nbreak\ttab", "line break tab", "line\\nbreak\\ttab"},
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
