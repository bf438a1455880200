// Tests of local times: a zone that changes its offset, offsets west and east, the date arithmetic
// far from 1970, and lengths in the grammar of --period.
#include "report/local_time.h"

#include <gtest/gtest.h>

namespace tessaro::report {
namespace {

// Both sides of the bar come from a single at() call, so one call of this helper costs at most one
// zone lookup. Seconds are always asked for, to make every part of the time visible.
std::string shown(const LocalClock& clock, std::int64_t t) {
  const LocalTime lt = clock.at(t);
  std::string out;
  append_date(out, lt);
  out += ' ';
  append_clock(out, lt, true);
  out += ' ';
  append_offset(out, lt.offset);
  out += " | ";
  append_iso8601(out, lt);
  return out;
}

TEST(LocalTime, OffsetsFollowTheZoneSpans) {
  // A zone at +01:00 until 2024-03-31 01:00 UTC, then at +02:00; each lookup is counted.
  constexpr std::int64_t kSwitch = 1711846800;
  // Declared before the clock, whose lookup keeps a reference to it.
  int lookups = 0;
  const LocalClock clock([&](std::int64_t t) {
    ++lookups;
    return t < kSwitch ? ZoneSpan{3600, kSwitch - 1000000, kSwitch} : ZoneSpan{7200, kSwitch, kSwitch + 1000000};
  });
  EXPECT_EQ(shown(clock, kSwitch - 1), "2024-03-31 01:59:59 +01:00 | 2024-03-31T01:59:59+01:00");
  EXPECT_EQ(shown(clock, kSwitch - 60), "2024-03-31 01:59:00 +01:00 | 2024-03-31T01:59:00+01:00");
  EXPECT_EQ(lookups, 1);  // the same span serves both
  // The switch instant is the exclusive end of the first span, so it needs a second lookup. Local
  // time jumps from 01:59:59 to 03:00:00.
  EXPECT_EQ(shown(clock, kSwitch), "2024-03-31 03:00:00 +02:00 | 2024-03-31T03:00:00+02:00");
  EXPECT_EQ(lookups, 2);
}

TEST(LocalTime, DatesAndOffsetsEverywhere) {
  // Instant -1 needs floor division: it is second 86399 of day -1, where truncation would give day
  // 0 and a negative time. The offsets of -12600 and 49500 seconds are -3.5 and 13.75 hours, which
  // checks the minutes on both sides of UTC.
  const struct {
    std::int32_t offset;
    std::int64_t t;
    std::string text;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00 +00:00 | 1970-01-01T00:00:00+00:00"},
      {0, -1, "1969-12-31 23:59:59 +00:00 | 1969-12-31T23:59:59+00:00"},
      {-12600, 1709287200, "2024-03-01 06:30:00 -03:30 | 2024-03-01T06:30:00-03:30"},
      {49500, 1709287200, "2024-03-01 23:45:00 +13:45 | 2024-03-01T23:45:00+13:45"},
      {0, 951782400, "2000-02-29 00:00:00 +00:00 | 2000-02-29T00:00:00+00:00"},
      {0, 253402300799, "9999-12-31 23:59:59 +00:00 | 9999-12-31T23:59:59+00:00"},
      {0, -62135596800, "0001-01-01 00:00:00 +00:00 | 0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // Only the offset is given; the default bounds let the span cover every instant of the table.
    const LocalClock clock([&](std::int64_t) { return ZoneSpan{c.offset}; });
    EXPECT_EQ(shown(clock, c.t), c.text);
  }
  EXPECT_EQ(shown(LocalClock(), 1709287200), "2024-03-01 10:00:00 +00:00 | 2024-03-01T10:00:00+00:00");
}

TEST(LocalTime, AsPeopleReadIt) {
  const LocalClock clock([](std::int64_t) { return ZoneSpan{-12600}; });
  // The elements of the list must share one type, hence the explicit std::int64_t; the texts of
  // different lengths both decay to const char*.
  for (const auto& [t, text] : {std::pair{std::int64_t{1709287200}, "2024-03-01 06:30 -03:30"},
                                std::pair{std::int64_t{1709287205}, "2024-03-01 06:30:05 -03:30"}}) {
    std::string out;
    append_local_time(out, clock.at(t));
    EXPECT_EQ(out, text);
  }
}

// Each unit takes its quotient and hands on the remainder: 90061 is 86400 + 3600 + 60 + 1. Units
// that come to zero are left out, so 0 needs a branch of its own or the text would be empty.
TEST(LocalTime, LengthsInThePeriodGrammar) {
  EXPECT_EQ(length_text(600), "10m");
  EXPECT_EQ(length_text(5400), "1h30m");
  EXPECT_EQ(length_text(86400), "1d");
  EXPECT_EQ(length_text(90061), "1d1h1m1s");
  EXPECT_EQ(length_text(0), "0s");
}

}  // namespace
}  // namespace tessaro::report
