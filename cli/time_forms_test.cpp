// Tests of the date-time forms of the formats for people: ISO 8601, offsets, the table's form and
// @EPOCH, and the messages for local times that New York's and Lord Howe's clock changes skip or
// repeat.
#include "cli/time_forms.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "core/testing/system_zones.h"
#include "core/time_zone.h"

namespace tessaro::cli {
namespace {

const core::TimeZone* zone(const std::string& name) { return core::testing::system_zone(name); }

constexpr std::int64_t kJan4 = 1799020800;  // 2027-01-04 00:00 UTC

TEST(TimeForms, TypedTimes) {
  const struct {
    const char* text;
    std::optional<TypedTime> typed;
  } cases[] = {
      {"2027-01-04", TypedTime{kJan4, std::nullopt}},
      {"2027-01-04T10:00", TypedTime{kJan4 + 36000, std::nullopt}},
      {"2027-01-04 10:00:30", TypedTime{kJan4 + 36030, std::nullopt}},
      {"2027-01-04T10:00Z", TypedTime{kJan4 + 36000, 0}},
      {"2027-01-04T10:00:05+02:00", TypedTime{kJan4 + 36005, 7200}},
      {"2027-01-04T10:00-0500", TypedTime{kJan4 + 36000, -18000}},
      {"2027-01-04 10:00 -04:00", TypedTime{kJan4 + 36000, -14400}},  // as the table writes it
      {"2027-01-04 10:00+05", TypedTime{kJan4 + 36000, 18000}},
      {"2027-01-04 10:00 +10:30", TypedTime{kJan4 + 36000, 37800}},
      {"2027-02-30T10:00", std::nullopt},
      {"2027-01-04T24:00", std::nullopt},
      {"2027-01-04T10:60", std::nullopt},
      {"2027-01-04T10", std::nullopt},
      {"2027-01-04T10:00+2", std::nullopt},
      {"2027-01-04T10:00+24:00", std::nullopt},
      {"2027-01-04T10:00 Z x", std::nullopt},
      {"27-01-04T10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_typed_time(c.text), c.typed) << c.text;
}

TEST(TimeForms, AnOffsetOrEpochNeedsNoZone) {
  const TimeContext ctx(0, zone("America/New_York"));
  const struct {
    const char* text;
    std::int64_t instant;
  } cases[] = {
      {"@1799056800", 1799056800},
      {" @-5 ", -5},
      {"2027-01-04T10:00Z", kJan4 + 36000},
      {"2027-01-04T10:00+02:00", kJan4 + 36000 - 7200},
      {"2027-01-04 10:00", kJan4 + 36000 + 18000},  // New York's local time, -05:00 in January
      {"27-01-04 10:00", kJan4 + 36000 + 18000},    // the contract's two-digit year
      {"2026-11-01 01:30 -04:00", 1793511000},      // the repeated hour, either time by its offset
      {"2026-11-01 01:30 -05:00", 1793514600},
  };
  for (const auto& c : cases) {
    auto r = people_datetime(c.text, "--from", ctx);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.instant) << c.text;
  }
}

TEST(TimeForms, SkippedAndRepeatedLocalTimesSayHowToGiveThem) {
  const struct {
    const char* zone;
    const char* text;
    const char* message;
  } cases[] = {
      {"America/New_York", "2026-03-08 02:30",
       "--from 2026-03-08 02:30: that local time does not exist in America/New_York (the clocks skip it); give "
       "the offset, for example '2026-03-08 02:30 -05:00'"},
      {"America/New_York", "2026-11-01T01:30",
       "--from 2026-11-01T01:30: that local time occurs twice in America/New_York (the clocks go back); give the "
       "offset: '2026-11-01T01:30 -04:00' for the first, '2026-11-01T01:30 -05:00' for the second"},
      // Lord Howe's clocks move half an hour.
      {"Australia/Lord_Howe", "2026-10-04 02:15",
       "--from 2026-10-04 02:15: that local time does not exist in Australia/Lord_Howe (the clocks skip it); give "
       "the offset, for example '2026-10-04 02:15 +10:30'"},
      {"Australia/Lord_Howe", "2026-04-05 01:45",
       "--from 2026-04-05 01:45: that local time occurs twice in Australia/Lord_Howe (the clocks go back); give the "
       "offset: '2026-04-05 01:45 +11:00' for the first, '2026-04-05 01:45 +10:30' for the second"},
  };
  for (const auto& c : cases) {
    const TimeContext ctx(0, zone(c.zone));
    auto r = people_datetime(c.text, "--from", ctx);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The offset it names gives the instant; the contract's reading of the same text is unchanged.
  const TimeContext ny(0, zone("America/New_York"));
  EXPECT_EQ(people_datetime("2026-03-08 02:30 -05:00", "--from", ny).value(), 1772955000);
  EXPECT_EQ(parse_datetime("2026-03-08 02:30", ny).error().message, "Ambiguous local time");
  EXPECT_FALSE(parse_datetime("2026-03-08T02:30", ny).has_value());
}

TEST(TimeForms, WhatIsNoDateTimeNamesTheOptionAndTheForms) {
  const TimeContext ctx(0, zone("Etc/UTC"));
  for (const char* text : {"yesterday noon", "@", "@12x", "2027-01-04T10:00 PST", "2027-13-01"}) {
    auto r = people_datetime(text, "--to", ctx);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, std::string("--to ") + text +
                                     ": not a date-time; expected YYYY-MM-DD [HH:MM[:SS]] (a T or a space before the "
                                     "time), optionally an offset (Z, +02:00, -0500), or @EPOCH");
  }
}

}  // namespace
}  // namespace tessaro::cli
