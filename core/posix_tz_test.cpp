// Tests of the TZ rule strings: each part of the grammar, the defaults, malformed strings, and
// the instants of a year's changes for every kind of day.
#include "core/posix_tz.h"

#include <gtest/gtest.h>

namespace tessaro::core {
namespace {

using Kind = RuleDay::Kind;

// Day d of week w of month m at a time of day.
RuleDay mwd(int m, int w, int d, std::int32_t time = 7200) { return {Kind::MonthWeek, d, m, w, time}; }

TEST(PosixTz, ReadsNamesOffsetsAndRules) {
  const struct {
    const char* text;
    const char* std_name;
    std::int32_t std_offset;
    const char* dst_name;  // nullptr: no daylight time
    std::int32_t dst_offset;
    RuleDay start, end;
  } cases[] = {
      {"JST-9", "JST", 32400, nullptr, 0, {}, {}},
      {"<-03>3", "-03", -10800, nullptr, 0, {}, {}},
      {"<+0545>-5:45", "+0545", 20700, nullptr, 0, {}, {}},
      {"EST5EDT,M3.2.0,M11.1.0", "EST", -18000, "EDT", -14400, mwd(3, 2, 0), mwd(11, 1, 0)},
      // Without a rule: the United States' rule.
      {"EST5EDT", "EST", -18000, "EDT", -14400, mwd(3, 2, 0), mwd(11, 1, 0)},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "+1030", 37800, "+11", 39600, mwd(10, 1, 0), mwd(4, 1, 0)},
      {"IST-2IDT,M3.4.4/26,M10.5.0", "IST", 7200, "IDT", 10800, mwd(3, 4, 4, 93600), mwd(10, 5, 0)},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "-02", -7200, "-01", -3600, mwd(3, 5, 0, -3600), mwd(10, 5, 0, 0)},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "IST", 3600, "GMT", 0, mwd(10, 5, 0), mwd(3, 5, 0, 3600)},
      {"XXX+3:00:30YYY2,J60/1:30,300/-2:15:01",
       "XXX",
       -10830,
       "YYY",
       -7200,
       {Kind::Julian, 60, 0, 0, 5400},
       {Kind::ZeroBased, 300, 0, 0, -8101}},
  };
  for (const auto& c : cases) {
    const auto tz = parse_posix_tz(c.text);
    ASSERT_TRUE(tz.has_value()) << c.text << ": " << tz.error();
    EXPECT_EQ(tz->standard.abbreviation, c.std_name) << c.text;
    EXPECT_EQ(tz->standard.offset, c.std_offset) << c.text;
    ASSERT_EQ(tz->daylight.has_value(), c.dst_name != nullptr) << c.text;
    if (!c.dst_name) continue;
    EXPECT_EQ(tz->daylight->half.abbreviation, c.dst_name) << c.text;
    EXPECT_EQ(tz->daylight->half.offset, c.dst_offset) << c.text;
    for (const auto& [got, want] : {std::pair{tz->daylight->start, c.start}, std::pair{tz->daylight->end, c.end}}) {
      EXPECT_EQ(got.kind, want.kind) << c.text;
      EXPECT_EQ(got.day, want.day) << c.text;
      EXPECT_EQ(got.month, want.month) << c.text;
      EXPECT_EQ(got.week, want.week) << c.text;
      EXPECT_EQ(got.time, want.time) << c.text;
    }
  }
}

TEST(PosixTz, MalformedStringsAreErrors) {
  for (const char* text : {"",
                           "E5",
                           "EST",
                           "<>5",
                           "<EST5",
                           "EST+",
                           "EST168:00",
                           "EST5:60",
                           "EST5EDT,",
                           "EST5EDT,M3.2.0",
                           "EST5EDT,M3.2.0,",
                           "EST5EDT,M13.1.0,M11.1.0",
                           "EST5EDT,M3.0.0,M11.1.0",
                           "EST5EDT,M3.6.0,M11.1.0",
                           "EST5EDT,M3.2.7,M11.1.0",
                           "EST5EDT,J0,J365",
                           "EST5EDT,366,0",
                           "EST5EDT,M3.2.0,M11.1.0/",
                           "EST5EDT,M3.2.0,M11.1.0x",
                           "EST5EDT;M3.2.0,M11.1.0",
                           "EST5 EDT"}) {
    EXPECT_FALSE(parse_posix_tz(text).has_value()) << text;
  }
}

TEST(PosixTz, ChangesOfAYear) {
  const struct {
    const char* text;
    int year;
    std::int64_t start, end;
  } cases[] = {
      // The second Sunday of March and the first of November at 02:00 local time.
      {"EST5EDT,M3.2.0,M11.1.0", 2024, 1710054000, 1730613600},
      // Southern hemisphere: the year's daylight time ends in April and starts in October.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2024, 1728142200, 1712415600},
      // 26:00 on the fourth Thursday is 02:00 on the Friday after it.
      {"IST-2IDT,M3.4.4/26,M10.5.0", 2024, 1711670400, 1729983600},
      // -1:00 on the last Sunday of March is 23:00 on the Saturday before.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2025, 1743296400, 1761440400},
      // J60 is March 1 even in a leap year; day 300 counts February 29.
      {"XXX3YYY2,J60/1,300/2", 2024, 1709265600, 1730001600},
  };
  for (const auto& c : cases) {
    const auto tz = parse_posix_tz(c.text);
    ASSERT_TRUE(tz.has_value()) << c.text;
    const auto changes = tz->changes_in(c.year);
    ASSERT_EQ(changes.size(), 2U) << c.text;
    EXPECT_EQ(changes[0].at, c.start) << c.text;
    EXPECT_TRUE(changes[0].to_daylight) << c.text;
    EXPECT_EQ(changes[1].at, c.end) << c.text;
    EXPECT_FALSE(changes[1].to_daylight) << c.text;
  }
  EXPECT_TRUE(parse_posix_tz("JST-9")->changes_in(2024).empty());
}

}  // namespace
}  // namespace tessaro::core
