// Tests of the history chart: panels in request order, the MySQL figures where the report has
// them, and the figures of every panel from the records (the QEX panels from the QEX buckets only).
#include "report/svg/svg_report.h"

#include <gtest/gtest.h>

#include "report/svg/svg_chart.h"
#include "report/svg/svg_testing.h"
#include "report/test_reports.h"

namespace tessaro::report {
namespace {

using testing::attribute;
using testing::figures;

TEST(SvgReport, PanelsCarryTheRecordsFigures) {
  const testing::FoldedHistory h;
  const std::string svg = svg_text(h.report(), {});
  EXPECT_EQ(figures(svg), (std::vector<std::string>{"cpu", "mysql_cpu", "mysql_io"}));
  // Three QEX buckets; the bucket of MySQL samples alone has no QEX figures to draw.
  EXPECT_EQ(attribute(svg, "cpu", "data-buckets"), "3");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-max"), "1.9");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-min"), "0.25");
  EXPECT_EQ(attribute(svg, "cpu", "data-limit-max"), "2");
  EXPECT_EQ(attribute(svg, "cpu", "data-faults"), "1");
  // The MySQL panels draw the buckets with samples, each its samples' mean and latest limits.
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-buckets"), "2");
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-usage-max"), "4.5");
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-usage-min"), "2");
  EXPECT_EQ(attribute(svg, "mysql_cpu", "data-limit-max"), "10");
  EXPECT_EQ(attribute(svg, "mysql_io", "data-limit-max"), "2097152");
  EXPECT_NE(svg.find("<title>Account 2001 (alice): 2024-03-01 10:00 +00:00 \u2013 2024-03-01 10:10 +00:00 (10m), "
                     "buckets of 1m, server web1</title>"),
            std::string::npos);
}

TEST(SvgReport, HourlyRowsAreStepsAcrossTheirHour) {
  testing::FoldedHistory h;
  h.about.to = testing::kFrom + 4 * 3600;
  h.about.hourly = db::AggregatedRange{testing::kFrom + 3600, testing::kFrom + 3 * 3600 - 1};
  h.about.hour_rows = true;
  db::UsageRecord hour = h.rows[0];
  hour.from = testing::kFrom + 3600;
  hour.aCPU = 3.5;
  h.rows.push_back(hour);  // the rows move: the merged rows point at them again
  for (std::size_t i = 0; i < 3; ++i) h.merged[i].qex = &h.rows[i];
  h.merged.push_back({&h.rows.back(), nullptr, hour.from, nullptr, hour.from, hour.from + 3600});
  const std::string svg = svg_text(h.report(), {});
  EXPECT_EQ(attribute(svg, "cpu", "data-buckets"), "4");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-max"), "3.5");  // the hour's figure, over the pixel columns of its hour
  EXPECT_NE(svg.find("hourly aggregates from 2024-03-01 11:00 +00:00 to 2024-03-01 13:00 +00:00, a step per hour"),
            std::string::npos);
}

TEST(SvgReport, WithoutATimeUnitEveryBucketGetsTwoPixelColumns) {
  const struct {
    std::int64_t window, width;
  } cases[] = {{600, 60},
               {3600, 60},
               {86400, 300},
               {7 * 86400, 1800},
               {30 * 86400, 7200},
               {365 * 86400, 86400},
               {3 * 365 * 86400, 7 * 86400}};
  for (const auto& c : cases) {
    EXPECT_EQ(chart_bucket_width(0, c.window), c.width) << c.window;
    EXPECT_LE(c.window / c.width * 2, 890) << c.window;
  }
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
