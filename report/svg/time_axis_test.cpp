// Tests of the time axis: round local times as ticks, the offset changes of a zone (spring
// forward, fall back), labels with the date where it changes, and extreme spans.
#include "report/svg/time_axis.h"

#include <gtest/gtest.h>

namespace tessaro::report {
namespace {

// A zone at `before` seconds east of UTC until `at`, then at `after`.
ZoneLookup one_change(std::int64_t at, std::int32_t before, std::int32_t after) {
  return [=](std::int64_t t) {
    return t < at ? ZoneSpan{before, std::numeric_limits<std::int64_t>::min(), at}
                  : ZoneSpan{after, at, std::numeric_limits<std::int64_t>::max()};
  };
}

std::string ticks(const TimeAxis& a, std::int64_t origin) {
  std::string s;
  for (const auto& t : a.ticks) {
    s += (s.empty() ? "" : " ") + std::to_string((t.instant - origin) / 3600) + "h=" + t.time;
    if (!t.date.empty()) s += "/" + t.date;
  }
  return s;
}

TEST(TimeAxis, UtcDayInSixHours) {
  const std::int64_t day = 1709251200;  // 2024-03-01 00:00 UTC
  const TimeAxis a = time_axis(day, day + 86400, 8, {});
  EXPECT_EQ(a.step, 21600);
  EXPECT_EQ(ticks(a, day), "0h=00:00/2024-03-01 6h=06:00 12h=12:00 18h=18:00 24h=00:00/2024-03-02");
  EXPECT_TRUE(a.changes.empty());
  EXPECT_EQ(a.first_offset, 0);
}

TEST(TimeAxis, SpringForwardShortensOneTickGap) {
  // Berlin, 2024-03-31: 02:00 +01:00 becomes 03:00 +02:00 at 01:00 UTC.
  constexpr std::int64_t kSwitch = 1711846800;
  const std::int64_t start = 1711839600;  // 2024-03-31 00:00 +01:00
  const std::int64_t end = 1711922400;    // 2024-04-01 00:00 +02:00 (23 hours later)
  const TimeAxis a = time_axis(start, end, 8, one_change(kSwitch, 3600, 7200));
  EXPECT_EQ(a.step, 10800);
  // Local 03:00 comes two real hours after local 00:00; every later tick keeps to the new offset.
  EXPECT_EQ(ticks(a, start),
            "0h=00:00/2024-03-31 2h=03:00 5h=06:00 8h=09:00 11h=12:00 14h=15:00 17h=18:00 20h=21:00 "
            "23h=00:00/2024-04-01");
  ASSERT_EQ(a.changes.size(), 1u);
  EXPECT_EQ(a.changes[0].instant, kSwitch);
  EXPECT_EQ(a.changes[0].offset, 7200);
  EXPECT_EQ(a.first_offset, 3600);
}

TEST(TimeAxis, FallBackTakesTheFirstOfARepeatedHour) {
  // Berlin, 2024-10-27: 03:00 +02:00 becomes 02:00 +01:00 at 01:00 UTC.
  constexpr std::int64_t kSwitch = 1729990800;
  const std::int64_t start = 1729980000;  // 2024-10-27 00:00 +02:00
  const TimeAxis a = time_axis(start, start + 5 * 3600, 8, one_change(kSwitch, 7200, 3600));
  EXPECT_EQ(a.step, 3600);
  // 02:00 happens twice (at 2h and 3h); the tick is at the first, 03:00 +01:00 is two hours later.
  EXPECT_EQ(ticks(a, start), "0h=00:00/2024-10-27 1h=01:00 2h=02:00 4h=03:00 5h=04:00");
  ASSERT_EQ(a.changes.size(), 1u);
  EXPECT_EQ(a.changes[0].offset, 3600);
}

TEST(TimeAxis, LongAndShortSpans) {
  const std::int64_t day = 1709251200;
  const TimeAxis month = time_axis(day, day + 30 * 86400, 8, {});
  EXPECT_EQ(month.step, 7 * 86400);
  ASSERT_FALSE(month.ticks.empty());
  EXPECT_EQ(month.ticks[0].time, "");            // whole days show their dates only
  EXPECT_EQ(month.ticks[0].date, "2024-03-04");  // weeks begin on Mondays
  const TimeAxis minutes = time_axis(day + 5, day + 65, 8, {});
  EXPECT_EQ(minutes.step, 10);
  EXPECT_EQ(minutes.ticks.front().time, "00:00:10");
  const TimeAxis centuries = time_axis(-(std::int64_t{1} << 50), std::int64_t{1} << 50, 8, {});
  EXPECT_LE(centuries.ticks.size(), 8u);
  const TimeAxis empty = time_axis(day, day, 8, {});
  EXPECT_EQ(empty.ticks.size(), 1u);
}

}  // namespace
}  // namespace tessaro::report
