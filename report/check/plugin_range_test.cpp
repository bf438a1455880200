// Tests of the guidelines' ranges: which values each form alerts on, shares with "%", the text
// performance data write, and the texts that are no range.
#include "report/check/plugin_range.h"

#include <gtest/gtest.h>

namespace tessaro::report {
namespace {

TEST(PluginRange, WhatEachFormAlertsOn) {
  const struct {
    std::string_view text;
    std::vector<double> alert, quiet;
    bool percent;
    std::string_view written;
  } cases[] = {
      {"10", {-1, 10.5, 11}, {0, 5, 10}, false, "10"},    {"10:", {9.99, -5}, {10, 1e9}, false, "10:"},
      {"~:10", {10.01}, {-1e9, 0, 10}, false, "~:10"},    {"10:20", {9, 21}, {10, 15, 20}, false, "10:20"},
      {"@10:20", {10, 15, 20}, {9, 21}, false, "@10:20"}, {"@1:", {1, 2, 1e9}, {0, 0.5}, false, "@1:"},
      {"@90%:", {90, 99.5}, {89.9}, true, "@90:"},        {"80%", {80.5, -1}, {0, 80}, true, "80"},
      {"-5:-1", {0, -6}, {-5, -1}, false, "-5:-1"},       {"0.5:2.5", {0.4}, {0.5, 2.5}, false, "0.5:2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_plugin_range(c.text);
    ASSERT_TRUE(r) << r.error();
    for (const double v : c.alert) EXPECT_TRUE(r->alerts(v)) << v;
    for (const double v : c.quiet) EXPECT_FALSE(r->alerts(v)) << v;
    EXPECT_EQ(r->percent, c.percent);
    EXPECT_EQ(r->text(), c.written);
  }
  EXPECT_EQ(at_least(3, false).text(), "@3:");
  EXPECT_TRUE(at_least(90, true).alerts(90));
  EXPECT_FALSE(never_alerts().alerts(1e300));
  EXPECT_EQ(never_alerts().text(), "");
}

TEST(PluginRange, TextsThatAreNoRange) {
  const struct {
    std::string_view text;
    std::string_view why;
  } cases[] = {
      {"", "it is empty"},
      {"@", "it is empty"},
      {"abc", "the end is not a number"},
      {"1e3", "the end is not a number"},
      {"0x10", "the end is not a number"},
      {"inf", "the end is not a number"},
      {"x:5", "the start is not a number or ~"},
      {"20:10", "the start is above the end"},
      {"10%:20", "either both ends are shares (with %) or neither"},
      {"5:%", "the end is not a number"},
      {"1:2:3", "the end is not a number"},
  };
  for (const auto& c : cases) {
    const auto r = parse_plugin_range(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), "invalid range '" + std::string(c.text) + "': " + std::string(c.why));
  }
}

}  // namespace
}  // namespace tessaro::report
