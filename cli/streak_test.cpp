// Tests of --streak's words and of the buckets it reads: the last N of the window, cut to it, and
// the windows that cannot give N buckets or whose hourly rows would have to be cut.
#include "cli/streak.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

constexpr std::int64_t D = 1709251200;  // 2024-03-01 00:00:00 UTC
constexpr std::int64_t kDay = 86400;

TEST(Streak, TheWords) {
  const auto ok = parse_streak(std::string("3/7"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(((*ok)->at_least), 3);
  EXPECT_EQ(((*ok)->of), 7);
  EXPECT_FALSE(*parse_streak(std::nullopt));
  const struct {
    std::string text, why;
  } bad[] = {
      {"3", "K/N: at least K of the last N buckets"},
      {"0/7", "K and N are whole numbers from 1"},
      {"3/x", "K and N are whole numbers from 1"},
      {"-1/7", "K and N are whole numbers from 1"},
      {"3/ 7", "K and N are whole numbers from 1"},
      {"8/7", "K is at most N"},
      {"1/100001", "N is at most 100000"},
  };
  for (const auto& c : bad) {
    const auto r = parse_streak(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, "Invalid --streak value: " + c.text + " (" + c.why + ")");
  }
}

TEST(Streak, TheLastBucketsOfTheWindow) {
  const struct {
    StreakAsk ask;
    std::int64_t width;
    TimeRange window;
    std::int64_t from;
  } cases[] = {
      // Seven days back from mid-day: today's bucket and the six before it, whole.
      {{3, 7}, kDay, {D - 7 * kDay + 43200, D + 43200}, D - 6 * kDay},
      // A window longer than the buckets: only the last of them.
      {{1, 2}, kDay, {D - 30 * kDay, D + 100}, D - kDay},
      // The oldest bucket cut by the window's start.
      {{1, 3}, 3600, {D - 7200 + 60, D + 3600}, D - 7200 + 60},
      // Within an hour any width serves: no hourly rows are read.
      {{2, 6}, 600, {D, D + 3600}, D},
      {{1, 60}, 60, {D, D + 3600}, D},
  };
  for (const auto& c : cases) {
    const auto rule = streak_rule(c.ask, c.width, c.window, false);
    ASSERT_TRUE(rule) << rule.error().message;
    EXPECT_EQ(rule->from, c.from);
    EXPECT_EQ((std::tuple{rule->at_least, rule->of, rule->width}), (std::tuple{c.ask.at_least, c.ask.of, c.width}));
  }
  const auto few = streak_rule({3, 7}, kDay, {D - 3 * kDay, D + 100}, false);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message,
            "--streak 3/7: the window reaches only 4 buckets of 1d; widen --period to at least 7d");
  const auto cut = streak_rule({2, 12}, 600, {D, D + 7200}, false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "--streak over more than an hour needs a --time-unit of whole hours (1h, 1d): an hourly row cannot be cut "
            "into buckets of 10m");
  EXPECT_TRUE(streak_rule({2, 2}, 7200, {D, D + 4 * 3600}, true)->usage);
}

TEST(Streak, WhatItNeedsAround) {
  EXPECT_EQ(streak_scope_error(true, true), "--streak reports accounts, not a history: leave out --id");
  EXPECT_FALSE(streak_scope_error(false, false));
  EXPECT_FALSE(streak_width(kDynamicUnit));
  // Without a filter a bucket counts when it holds at least --threshold faults of any resource.
  const db::StreakParams p = streak_params(db::QueryParams{}, {3, 7, kDay, D, false}, 2);
  ASSERT_TRUE(p.report.by_fault);
  EXPECT_TRUE(p.report.by_fault->any);
  EXPECT_EQ(p.report.by_fault->threshold, 2);
  EXPECT_EQ((std::tuple{p.report.from, p.width, p.at_least}), (std::tuple{D, kDay, 3}));
  db::QueryParams usage;
  usage.by_usage = db::UsageFilter{{&db::kResources[0]}, 0.9};
  EXPECT_FALSE(streak_params(usage, {3, 7, kDay, D, true}, 1).report.by_fault);
}

}  // namespace
}  // namespace tessaro::cli
