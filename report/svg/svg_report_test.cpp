// Tests of the history chart: panels in request order, the MySQL figures where the report has
// them, and the figures of every panel from the records (the QEX panels from the QEX buckets only).
#include "report/svg/svg_report.h"

#include <gtest/gtest.h>

#include "report/svg/svg_testing.h"
#include "report/test_reports.h"

namespace tessaro::report {
namespace {

using testing::attribute;
using testing::figures;

TEST(SvgReport, PanelsCarryTheRecordsFigures) {
  testing::SmallHistory h;
  h.about.account_name = "alice";
  const std::string svg = svg_text(h.report(), {});
  EXPECT_EQ(figures(svg), (std::vector<std::string>{"cpu", "mysql_cpu", "mysql_io"}));
  // Three QEX buckets; the brell sample between buckets has no QEX figures to draw.
  EXPECT_EQ(attribute(svg, "cpu", "data-buckets"), "3");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-max"), "1.9");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-min"), "0.25");
  EXPECT_EQ(attribute(svg, "cpu", "data-limit-max"), "2");
  EXPECT_EQ(attribute(svg, "cpu", "data-faults"), "1");
  // Every record carries MySQL figures: the helper's limits where no sample is at a bucket start.
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-buckets"), "4");
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-usage-max"), "5");
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-limit-max"), "50");
  EXPECT_EQ(attribute(svg, "mysql_io", "data-limit-max"), "1024");
  EXPECT_NE(svg.find("<title>Account 2001 (alice): 2024-03-01 10:00 +00:00 \u2013 2024-03-01 10:10 +00:00 (10m), "
                     "buckets of 1m, server web1</title>"),
            std::string::npos);
}

TEST(SvgReport, OnlyResourcesAreDrawn) {
  testing::SmallHistory h;
  h.about.columns = make_column_set(testing::columns_named({"disk", "ep", "cpu", "mysql"}));
  h.about.mysql = MysqlFigures::NotWanted;  // no brell on this server: no MySQL panels
  const std::string svg = svg_text(h.report(), {});
  EXPECT_EQ(figures(svg), (std::vector<std::string>{"ep", "cpu"}));
  EXPECT_NE(svg.find("<title>Account 2001: "), std::string::npos);  // no name known
}

}  // namespace
}  // namespace tessaro::report
