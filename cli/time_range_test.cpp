// Tests of the duration, period and date-time grammar, the window rules and the bucket width.
#include "cli/time_range.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/testing/system_zones.h"
#include "core/time_zone.h"

namespace tessaro::cli {
namespace {

// The largest total parse_duration can return. Cases on either side of it pin the overflow checks.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Zones from the system database, loaded once per test program.
const core::TimeZone* zone(const std::string& name) { return core::testing::system_zone(name); }

// Passing a zone marks it as already resolved, so these contexts never read TZ and the results do
// not depend on the host's settings.
TimeContext new_york(std::int64_t now) { return TimeContext(now, zone("America/New_York")); }
// A loaded Etc/UTC zone rather than nullptr, so the UTC cases still go through TimeZone's own
// conversions instead of the null shortcut.
TimeContext utc(std::int64_t now) { return TimeContext(now, zone("Etc/UTC")); }

// Parts add up in any order and may repeat, and a trailing number counts minutes: 1h30 is 3600 +
// 30 * 60 = 5400, and 1s0 is 1 + 0. The last case is 9223372036854775800 seconds, only 7 below
// kMax, so one more minute would overflow.
TEST(Duration, AcceptedTexts) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"5m", 300},
      {"4h", 14400},
      {"2d", 172800},
      {"90s", 90},
      {"1h30m", 5400},
      {"30m1h", 5400},
      {"1h30", 5400},
      {"90", 5400},
      {"1d1d", 172800},
      {"007s", 7},
      {"0m5s", 5},
      {"1s0", 1},
      {"9223372036854775807s", kMax},
      {"153722867280912930", 153722867280912930 * 60},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.seconds) << c.text;
  }
}

// A bad number before a unit is wrapped, so its reason lands in the cause; a bad trailing number
// is returned bare, so the reason is itself the message. Digits are read before the unit is looked
// up, which is why -5m and 1hh report an empty number and not an unknown unit. For the byte FF a
// four-byte character would run past the end of the text, so char_at shows that single byte.
TEST(Duration, RejectedTextsCarryTheirMessageAndCause) {
  const std::string empty_cause = "cannot parse integer from empty string";
  const std::string too_large = "number too large to fit in target type";
  const struct {
    std::string text;
    std::string message;
    std::optional<std::string> cause;
  } cases[] = {
      {"", "Invalid period: ", std::nullopt},
      {"0m", "Invalid period: 0m", std::nullopt},
      {"0", "Invalid period: 0", std::nullopt},
      {"m5", "Invalid period: m5", empty_cause},
      {"-5m", "Invalid period: -5m", empty_cause},
      {"1hh", "Invalid period: 1hh", empty_cause},
      {"5 m", "Unknown period unit ' ' in 5 m", std::nullopt},
      {"5M", "Unknown period unit 'M' in 5M", std::nullopt},
      {"1.5h", "Unknown period unit '.' in 1.5h", std::nullopt},
      {"5\xC3\xA9", "Unknown period unit '\xC3\xA9' in 5\xC3\xA9", std::nullopt},
      {"5\xFFm", "Unknown period unit '\xFF' in 5\xFFm", std::nullopt},
      {"99999999999999999999m", "Invalid period: 99999999999999999999m", too_large},
      {"99999999999999999999", too_large, std::nullopt},
      // Totals beyond the signed 64-bit range are refused rather than wrapped.
      {"9999999999999999d", "Invalid period: 9999999999999999d", std::nullopt},
      {"9223372036854775807s1s", "Invalid period: 9223372036854775807s1s", std::nullopt},
      {"153722867280912931", "Invalid period: 153722867280912931", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().cause, c.cause) << c.text;
  }
}

TEST(Duration, ZeroWhereAMarginMayBeNone) {
  for (const char* text : {"0", "0s", "0m", "0h", "00", "0m0s"}) EXPECT_EQ(parse_duration_or_zero(text), 0) << text;
  EXPECT_EQ(parse_duration_or_zero("1m30s"), 90);
  for (const char* text : {"", "-1m", "x"}) EXPECT_FALSE(parse_duration_or_zero(text)) << text;
}

// Comparing a result with a plain value is true only when it holds that value, so an error fails
// these checks without a separate has_value test.
TEST(TimeUnit, DynamicWordsAndDurations) {
  EXPECT_EQ(parse_time_unit("dynamic"), kDynamicUnit);
  EXPECT_EQ(parse_time_unit("dyn"), kDynamicUnit);
  EXPECT_EQ(parse_time_unit("90"), 5400);
  EXPECT_EQ(parse_time_unit("1h"), 3600);
}

// Unlike parse_period, parse_time_unit neither trims nor lower-cases: " 5m" stops at the space
// with no digits read. Only the inner message becomes the cause, so for "Dynamic" the deeper
// reason, the empty number, is dropped.
TEST(TimeUnit, FailuresAreWrappedAndTextIsNotFolded) {
  const struct {
    std::string text;
    std::string cause;
  } cases[] = {
      {"Dynamic", "Invalid period: Dynamic"},
      {"Dyn", "Invalid period: Dyn"},
      {"5M", "Unknown period unit 'M' in 5M"},
      {" 5m", "Invalid period:  5m"},
      {"", "Invalid period: "},
      {"0s", "Invalid period: 0s"},
      {"99999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_time_unit(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, "Invalid --time-unit value: " + c.text);
    EXPECT_EQ(r.error().cause, c.cause) << c.text;
  }
}

// Every window ends at now; only its start depends on the text. Folding case first makes 5M valid
// here, although parse_duration alone refuses it.
TEST(Period, DurationsCountBackFromNowAfterTrimAndLowerCase) {
  const std::int64_t now = 1710529200;
  const TimeContext ctx = utc(now);
  const struct {
    const char* text;
    std::int64_t length;
  } cases[] = {{"90", 5400}, {"5M", 300}, {"1h30", 5400}, {"1H30M", 5400}, {" \t2d\n", 172800}};
  for (const auto& c : cases) {
    auto r = parse_period(c.text, ctx);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, (TimeRange{now - c.length, now})) << c.text;
  }
}

// Trimming removes outer blanks only, so " 5 M " becomes "5 m" and still fails at the inner space.
// In the last case now is -2 because -1 minus the largest int64 is exactly the smallest one and
// would fit; -2 is the first now that overflows.
TEST(Period, ErrorsShowTheNormalisedText) {
  const TimeContext ctx = utc(1710529200);
  EXPECT_EQ(parse_period("0m", ctx).error().message, "Invalid period: 0m");
  EXPECT_EQ(parse_period("m5", ctx).error().message, "Invalid period: m5");
  EXPECT_EQ(parse_period(" 5 M ", ctx).error().message, "Unknown period unit ' ' in 5 m");
  EXPECT_EQ(parse_period("", ctx).error().message, "Invalid period: ");
  // A start before the earliest representable instant is refused, not wrapped.
  EXPECT_EQ(parse_period("9223372036854775807s", utc(-2)).error().message, "Invalid period: 9223372036854775807s");
}

// At 15:00 with an offset of -4 hours the local day starts 54000 seconds before now, at
// 1710475200. Yesterday ends on that same instant, and since the end is exclusive the two windows
// meet without overlapping.
TEST(Period, TodayAndYesterdayFollowLocalMidnight) {
  const std::int64_t now = 1710529200;  // 2024-03-15 15:00 in New York
  const TimeContext ctx = new_york(now);
  EXPECT_EQ(parse_period(" Today ", ctx), (TimeRange{1710475200, now}));
  EXPECT_EQ(parse_period("YESTERDAY", ctx), (TimeRange{1710388800, 1710475200}));
  // At exactly local midnight the "today" window is empty, not an error.
  EXPECT_EQ(parse_period("today", new_york(1710475200)), (TimeRange{1710475200, 1710475200}));
}

// Both midnights are resolved separately, each with its own offset. Subtracting 86400 from today's
// midnight would be an hour off: the windows here are 82800 and 90000 seconds long.
TEST(Period, YesterdaySpansClockChanges) {
  // 2024-03-11 12:00 New York: yesterday had 23 hours.
  EXPECT_EQ(parse_period("yesterday", new_york(1710172800)), (TimeRange{1710046800, 1710129600}));
  // 2024-11-04 09:00 New York: yesterday had 25 hours.
  EXPECT_EQ(parse_period("yesterday", new_york(1730728800)), (TimeRange{1730606400, 1730696400}));
}

TEST(Period, MissingLocalMidnightIsAmbiguous) {
  // In Sao Paulo the clocks jumped from 2018-11-04 00:00 to 01:00.
  const core::TimeZone* sp = zone("America/Sao_Paulo");
  const TimeContext on_the_day(1541340000, sp);  // 2018-11-04 12:00
  const TimeContext day_after(1541426400, sp);   // 2018-11-05 12:00
  // Both calls need the midnight of 2018-11-04, the first as today's start and the second as
  // yesterday's. The next check needs only the following midnight, so the same context succeeds
  // there.
  EXPECT_EQ(parse_period("today", on_the_day).error().message, "Ambiguous local time");
  EXPECT_EQ(parse_period("yesterday", day_after).error().message, "Ambiguous local time");
  EXPECT_EQ(parse_period("today", day_after), (TimeRange{1541383200, 1541426400}));
}

// A dash at index 2 selects the two-digit formats. For 10:30:45 the hour and minute format matches
// but leaves ":45" unread, so parse_local rejects it and the format with seconds gets its turn.
// 69-01-02 is read as 1969 and moved on 100 years to 2069, while 70 stays 1970.
TEST(Datetime, AcceptedForms) {
  const TimeContext ctx = utc(0);
  const struct {
    const char* text;
    std::int64_t instant;
  } cases[] = {
      {"2024-03-01", 1709251200},
      {"  2024-03-01 10:30 ", 1709289000},
      {"24-03-01 10:30", 1709289000},
      {"2024-03-01 10:30:45", 1709289045},
      {"24-03-01 10:30:45", 1709289045},
      {"2024-3-1", 1709251200},
      {"70-01-02", 86400},
      {"69-01-02", 3124310400},
      {"00-01-01", 946684800},
      {"99-12-31", 946598400},
      {"68-06-30 12:00", 3108283200},
  };
  for (const auto& c : cases) {
    auto r = parse_datetime(c.text, ctx);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.instant) << c.text;
  }
}

// The blanks added around each text must not show up in the message. Most cases match a format in
// part and fail on what is left over; 2024-02-30 has the right form but is no real date. Words
// such as yesterday belong to parse_period only.
TEST(Datetime, RejectedFormsShowTheTrimmedText) {
  const TimeContext ctx = utc(0);
  for (const char* text : {"2024-03-01T10:30", "2024-02-30", "2024-03-01 24:00", "", "yesterday", "2024-03-01 10:00x",
                           "2024/03/01", "24-03-01 10", "2024-03-01 10:30:45:00"}) {
    auto r = parse_datetime(std::string(" ") + text + "\t", ctx);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, std::string("Cannot parse datetime: ") + text + ". Expected YYYY-MM-DD [HH:MM]");
  }
}

// In spring 01:59:59 and 03:00 are neighbouring seconds, 1710053999 and 1710054000, and nothing
// between them exists. In autumn 00:59 and 02:00 lie 7260 seconds apart because the hour from
// 01:00 occurs twice. The edges 02:00 in spring and 01:00 in autumn already count as ambiguous.
TEST(Datetime, ClockChangesInNewYork) {
  const TimeContext ctx = new_york(0);
  const struct {
    const char* text;
    std::optional<std::int64_t> instant;  // nothing: skipped or repeated local time
  } cases[] = {
      {"2024-03-10 02:30", std::nullopt}, {"2024-03-10 02:00", std::nullopt},  {"2024-11-03 01:30", std::nullopt},
      {"2024-11-03 01:00", std::nullopt}, {"2024-03-10 01:59:59", 1710053999}, {"2024-03-10 03:00", 1710054000},
      {"2024-11-03 00:59", 1730609940},   {"2024-11-03 02:00", 1730617200},    {"2024-07-01", 1719806400},
  };
  for (const auto& c : cases) {
    auto r = parse_datetime(c.text, ctx);
    if (c.instant) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.instant) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, "Ambiguous local time") << c.text;
    }
  }
}

TEST(TimeRangeBuild, WhichOptionWins) {
  const std::int64_t now = 1710529200;
  const TimeContext ctx = utc(now);
  using O = std::optional<std::string>;
  // The period wins even over a bad --from.
  EXPECT_EQ(build_time_range(O{"1h"}, O{"garbage"}, O{}, "10m", ctx), (TimeRange{now - 3600, now}));
  EXPECT_EQ(build_time_range({}, {}, {}, "10m", ctx), (TimeRange{now - 600, now}));
  EXPECT_EQ(build_time_range({}, O{"2024-03-01"}, {}, "10m", ctx), (TimeRange{1709251200, now}));
  // With only --to given, the default period counts back from that end and not from now.
  EXPECT_EQ(build_time_range({}, {}, O{"2024-03-01 10:30"}, "10m", ctx), (TimeRange{1709289000 - 600, 1709289000}));
  EXPECT_EQ(build_time_range({}, {}, O{"2024-03-01 10:30"}, "1h", ctx), (TimeRange{1709289000 - 3600, 1709289000}));
  EXPECT_EQ(build_time_range({}, O{"2024-03-01"}, O{"2024-03-01 10:30"}, "10m", ctx),
            (TimeRange{1709251200, 1709289000}));
}

TEST(TimeRangeBuild, OrderAndParseFailures) {
  const TimeContext ctx = utc(1710529200);
  using O = std::optional<std::string>;
  // Equal ends are refused here, whereas "today" at midnight may give an empty window: the order
  // check applies only to --from and --to.
  EXPECT_EQ(build_time_range({}, O{"2024-03-01"}, O{"2024-03-01"}, "10m", ctx).error().message,
            "--from (1709251200) must be before --to (1709251200)");
  EXPECT_EQ(build_time_range({}, O{"2024-03-02"}, O{"2024-03-01"}, "10m", ctx).error().message,
            "--from (1709337600) must be before --to (1709251200)");
  // Without --to the end is now, so a start in the future fails the same order check and the
  // message shows now as --to.
  EXPECT_EQ(build_time_range({}, O{"2030-01-01"}, {}, "10m", ctx).error().message,
            "--from (1893456000) must be before --to (1710529200)");
  // --to is read first, so a bad --to is reported even when --from is bad too.
  EXPECT_EQ(build_time_range({}, O{"bad-from"}, O{"bad-to"}, "10m", ctx).error().message,
            "Cannot parse datetime: bad-to. Expected YYYY-MM-DD [HH:MM]");
  EXPECT_EQ(build_time_range(O{"0m"}, {}, {}, "10m", ctx).error().message, "Invalid period: 0m");
}

// An absent option must stay absent, since build_time_range tests for presence; an empty list
// gives a present, empty text. An empty word still gets a space on each side, hence the two spaces
// in the last case.
TEST(TimeRangeBuild, JoinsOptionWords) {
  EXPECT_EQ(join_words(std::nullopt), std::nullopt);
  EXPECT_EQ(join_words(std::vector<std::string>{}), "");
  EXPECT_EQ(join_words(std::vector<std::string>{"2024-03-01", "10:00"}), "2024-03-01 10:00");
  EXPECT_EQ(join_words(std::vector<std::string>{"a", "", "b"}), "a  b");
}

// The pairs sit on both sides of each step, as the bounds are exclusive: 3600 is below 3601 and
// gets 60, 3601 gets 300. A negative length takes the first step and skips the ceiling. Day-wide
// buckets fill exactly 100000 at the second to last length; doubling it doubles the width.
TEST(ChooseTimeUnit, DynamicWidthByWindowLength) {
  const struct {
    std::int64_t diff;
    std::int64_t width;
  } cases[] = {
      {0, 60},
      {3600, 60},
      {3601, 300},
      {86400, 300},
      {86401, 1800},
      {604800, 1800},
      {604801, 7200},
      {2592000, 7200},
      {2592001, 86400},
      {-5, 60},
      // Long windows still obey the bucket ceiling.
      {86400LL * 100000, 86400},
      {86400LL * 200000, 172800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_time_unit(kDynamicUnit, TimeRange{1000, 1000 + c.diff}), c.width) << c.diff;
  }
}

// The least width is the length divided by kMaxBuckets, rounded up: 31536000 / 100000 gives 316,
// which replaces 60 but not 3600. Windows of zero or negative length keep the given width.
TEST(ChooseTimeUnit, GivenWidthIsRaisedToTheBucketCeiling) {
  const struct {
    std::int64_t unit;
    std::int64_t diff;
    std::int64_t width;
  } cases[] = {
      {60, 365 * 86400, 316}, {60, 30 * 86400, 60}, {3600, 365 * 86400, 3600},
      {1, 100000, 1},         {1, 100001, 2},       {60, 0, 60},
      {60, -100, 60},         {5400, 5400, 5400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_time_unit(c.unit, TimeRange{0, c.diff}), c.width) << c.unit << "/" << c.diff;
  }
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The true length of this window does not fit in int64, so it is clamped to kMax before the
  // division. The remainder is not zero, which adds the 1.
  EXPECT_EQ(choose_time_unit(60, TimeRange{min, kMax}), kMax / kMaxBuckets + 1);
}

// TZ belongs to the whole process, so each test puts back what it found; otherwise later tests
// that read the environment would depend on the order of running.
class ZoneFromEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer from getenv. Leaving
    // saved_ empty records that TZ was unset, which differs from set but empty.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneFromEnvironment, TzIsHonouredWithOrWithoutColon) {
  ::setenv("TZ", ":Asia/Tokyo", 1);
  // The constructor does not look at TZ; the first zone() call does and keeps the answer. Setting
  // TZ again below therefore affects only the new context made there.
  const TimeContext tokyo(0);
  ASSERT_TRUE(tokyo.zone().has_value());
  ASSERT_NE(*tokyo.zone(), nullptr);
  EXPECT_EQ((*tokyo.zone())->name(), "Asia/Tokyo");
  ::setenv("TZ", "America/New_York", 1);
  // 2024-03-01 00:00 in New York is 05:00 UTC.
  EXPECT_EQ(parse_datetime("2024-03-01", TimeContext(0)), 1709251200 + 5 * 3600);
}

TEST_F(ZoneFromEnvironment, UnknownTzFallsBackToAZone) {
  ::setenv("TZ", "No/Such_Zone", 1);
  const TimeContext ctx(0);
  ASSERT_TRUE(ctx.zone().has_value());
  const core::TimeZone* z = *ctx.zone();
  ASSERT_NE(z, nullptr);
  // Which zone is the fallback depends on the host, so the test only asks that some zone other
  // than the unknown name was found.
  EXPECT_NE(z->name(), "No/Such_Zone");
}

TEST(LocalTime, OffsetAndLocalDateTimeOfAnInstant) {
  const TimeContext ny = new_york(0);
  // 2024-07-01 12:00 UTC is 08:00 EDT; 2024-01-15 12:00 UTC is 07:00 EST.
  const auto summer = ny.local_time(1719835200);
  ASSERT_TRUE(summer.has_value());
  EXPECT_EQ(summer->local, 1719835200 - 4 * 3600);
  EXPECT_EQ(summer->offset, -4 * 3600);
  EXPECT_TRUE(summer->is_dst);
  EXPECT_EQ(summer->abbreviation, "EDT");
  const auto winter = ny.local_time(1705320000);
  ASSERT_TRUE(winter.has_value());
  EXPECT_EQ(winter->offset, -5 * 3600);
  EXPECT_EQ(winter->abbreviation, "EST");
  // A null zone is UTC with no zone data at all: local time equals the instant. The context is a
  // temporary and abbreviation is valid only while its context lives, so only numbers are checked
  // afterwards.
  const auto plain = TimeContext(0, nullptr).local_time(1705320000);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->local, 1705320000);
  EXPECT_EQ(plain->offset, 0);
}

}  // namespace
}  // namespace tessaro::cli
