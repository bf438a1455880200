// Tests of the chart: outside names can only be text, nothing is fetched or run, the figures in
// the data attributes are the exact extremes and the drawing reaches them, a long history stays
// small, and a DST change is marked.
#include "report/svg/svg_chart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "report/svg/svg_testing.h"

namespace tessaro::report {
namespace {

using testing::attribute;

constexpr std::int64_t kDay = 1709251200;  // 2024-03-01 00:00 UTC

ChartFrame frame(std::string name = "alice", std::string server = "web1") {
  return {1001, std::move(name), std::move(server), kDay, kDay + 86400, 60, {}};
}

std::vector<ChartPanel> panels(std::initializer_list<std::string_view> names) {
  std::vector<ChartPanel> out;
  for (const auto n : names) out.push_back({find_figure_unit(n), !n.starts_with("mysql")});
  return out;
}

// The y coordinates of the first path of a class after a panel's opening.
std::vector<double> path_ys(const std::string& svg, const std::string& figure, const std::string& cls) {
  const auto at = svg.find("data-figure=\"" + figure + "\"");
  const auto p = svg.find("<path class=\"" + cls + "\" d=\"", at);
  if (at == std::string::npos || p == std::string::npos) return {};
  const auto begin = svg.find("d=\"", p) + 3;
  const std::string d = svg.substr(begin, svg.find('"', begin) - begin);
  std::vector<double> ys;
  const std::regex point("[ML](-?[0-9.]+),(-?[0-9.]+)");
  for (std::sregex_iterator i(d.begin(), d.end(), point), e; i != e; ++i) ys.push_back(std::stod((*i)[2].str()));
  return ys;
}

TEST(SvgChart, OutsideTextIsOnlyText) {
  SvgChart chart(frame("<script>alert(\"x\")</script>&amp;\x1b[2J", "srv' onload='x<y"), panels({"cpu"}));
  chart.add(0, kDay, kDay + 60, 0.5, 1, 0);
  const std::string svg = chart.finish();
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("onload='"), std::string::npos);
  EXPECT_NE(svg.find("(&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;\xEF\xBF\xBD[2J)"), std::string::npos);
  EXPECT_NE(svg.find("server srv&#39; onload=&#39;x&lt;y"), std::string::npos);
  // Self-contained: the namespace is the only address, and nothing is fetched or run.
  for (const char* banned : {"href", "<image", "url(", "@import", "<foreignObject", "javascript:", "<a "})
    EXPECT_EQ(svg.find(banned), std::string::npos) << banned;
  const std::regex address("https?://[^\"]*");
  std::vector<std::string> addresses;
  for (std::sregex_iterator i(svg.begin(), svg.end(), address), e; i != e; ++i) addresses.push_back(i->str());
  EXPECT_EQ(addresses, std::vector<std::string>{"http://www.w3.org/2000/svg"});
}

TEST(SvgChart, LongHistoryKeepsItsPeakInASmallFile) {
  // 100 000 one-minute buckets with one sharp peak, one fault and a memory panel.
  ChartFrame f = frame();
  f.to = kDay + 100000 * 60;
  SvgChart chart(f, panels({"cpu", "pmem"}));
  for (int i = 0; i < 100000; ++i) {
    const std::int64_t t = kDay + std::int64_t{i} * 60;
    chart.add(0, t, t + 60, i == 54321 ? 3.75 : 0.25 + (i % 7) * 0.01, 2, i == 777 ? 1 : 0);
    chart.add(1, t, t + 60, 4096.0 * (1000 + i % 100), 4096.0 * 262144, 0);
  }
  const std::string svg = chart.finish();
  EXPECT_LT(svg.size(), 200u * 1024);
  EXPECT_EQ(attribute(svg, "cpu", "data-buckets"), "100000");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-max"), "3.75");
  EXPECT_EQ(attribute(svg, "cpu", "data-usage-min"), "0.25");
  EXPECT_EQ(attribute(svg, "cpu", "data-limit-max"), "2");
  EXPECT_EQ(attribute(svg, "cpu", "data-faults"), "1");
  EXPECT_EQ(attribute(svg, "pmem", "data-usage-max"), "4501504");
  EXPECT_EQ(attribute(svg, "pmem", "data-limit-max"), "1073741824");
  // The band reaches the peak: its highest point is the peak's height on the axis.
  const double top = std::stod(attribute(svg, "cpu", "data-plot-y"));
  const double height = std::stod(attribute(svg, "cpu", "data-plot-height"));
  const double axis_top = std::stod(attribute(svg, "cpu", "data-axis-top"));
  const auto ys = path_ys(svg, "cpu", "usage");
  ASSERT_FALSE(ys.empty());
  EXPECT_NEAR(*std::min_element(ys.begin(), ys.end()), top + height * (1 - 3.75 / axis_top), 0.051);
  EXPECT_NEAR(*std::max_element(ys.begin(), ys.end()), top + height * (1 - 0.25 / axis_top), 0.051);
  const auto limit = path_ys(svg, "cpu", "limit");
  ASSERT_FALSE(limit.empty());
  EXPECT_NEAR(limit.front(), top + height * (1 - 2 / axis_top), 0.051);
  EXPECT_EQ(limit.size(), 2u);  // a constant limit is one straight line
  EXPECT_NE(svg.find("<path class=\"faultmark\""), std::string::npos);
  EXPECT_NE(svg.find("1.0 GiB"), std::string::npos);  // memory in IEC units
}

TEST(SvgChart, LoneBucketsAreMarkedAsDots) {
  // One-minute buckets a day apart from their neighbours (an hourly row in a minute history):
  // a pixel column each, with gaps between; each gets a dot, a run of columns none.
  SvgChart chart(frame(), panels({"cpu"}));
  chart.add(0, kDay + 3600, kDay + 3660, 1, 2, 0);
  chart.add(0, kDay + 7200, kDay + 7260, 1.5, 2, 0);
  for (std::int64_t t = kDay + 40000; t < kDay + 50000; t += 60) chart.add(0, t, t + 60, 0.5, 2, 0);
  const std::string svg = chart.finish();
  const auto at = svg.find("<path class=\"dot\" d=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string d = svg.substr(at, svg.find("/>", at) - at);
  EXPECT_EQ(std::count(d.begin(), d.end(), 'Z'), 2);
  EXPECT_EQ(attribute(svg, "cpu", "data-buckets"), std::to_string(2 + 10000 / 60 + 1));
}

TEST(SvgChart, DstChangeIsMarkedAndNamed) {
  ChartFrame f = frame();
  constexpr std::int64_t kSwitch = 1711846800;  // 2024-03-31 01:00 UTC: +01:00 becomes +02:00
  f.from = 1711839600;
  f.to = 1711922400;
  f.zone = [](std::int64_t t) {
    return t < kSwitch ? ZoneSpan{3600, std::numeric_limits<std::int64_t>::min(), kSwitch}
                       : ZoneSpan{7200, kSwitch, std::numeric_limits<std::int64_t>::max()};
  };
  SvgChart chart(f, panels({"ep", "mysql_cpu"}));
  chart.add(0, f.from, f.from + 60, 3, 20, 0);
  const std::string svg = chart.finish();
  EXPECT_NE(svg.find("2024-03-31 00:00 +01:00 \u2013 2024-04-01 00:00 +02:00 (23h)"), std::string::npos);
  EXPECT_NE(svg.find("local time, UTC+01:00; UTC+02:00 from 2024-03-31 03:00 +02:00"), std::string::npos);
  const std::regex dst("class=\"dst\"");
  EXPECT_EQ(std::distance(std::sregex_iterator(svg.begin(), svg.end(), dst), std::sregex_iterator()), 2);
  EXPECT_NE(svg.find("no data in this window"), std::string::npos);  // the MySQL panel got nothing
  EXPECT_NE(svg.find("MySQL CPU (brell&#39;s unit)"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::report
