// Tests of the statistics schema's window rule and shared texts.
#include "db/queries/stats_schema.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace tessaro::db {
namespace {

TEST(ReadsHourlyTable, OnlyWindowsLongerThanAnHour) {
  struct Case {
    std::int64_t from, to;
    bool hourly;
  };
  // The last two rows probe overflow: INT64_MIN to INT64_MAX differs by 2^64 - 1, which only the
  // unsigned subtraction can hold. The reversed window must fail the order check first, or its
  // difference would wrap to a huge length.
  const std::vector<Case> cases{
      {0, 3600, false},
      {0, 3601, true},
      {100, 50, false},
      {INT64_MIN, INT64_MAX, true},
      {INT64_MAX - 3600, INT64_MAX, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_hourly_table(c.from, c.to), c.hourly) << c.from << ".." << c.to;
}

TEST(SpanBetween, AnHourlyRowStandsForTheHourItEnds) {
  EXPECT_EQ(span_between(7199, 10799), (AggregatedRange{3600, 10799}));
  // One step below INT64_MIN is INT64_MAX, so 3599 steps end at INT64_MAX - 3598.
  EXPECT_EQ(span_between(INT64_MIN, 0).start, INT64_MAX - 3598);  // wraps as the statements' arithmetic would
}

TEST(SchemaTexts, SharedByTheStatementsAndTheScans) {
  EXPECT_EQ(window_condition(10, 20), "created >= 10 AND created < 20");
  EXPECT_EQ(span_condition({30, 40}), "created >= 30 AND created <= 40");
  EXPECT_EQ(instant_rows(10, 20),
            "qex_stats2_history WHERE id = 0 AND server_id = __SID_PH__ AND created >= 10 AND created < 20");
  EXPECT_EQ(span_lookup_rows(10, 8000),
            "qex_stats2_history_x60 WHERE server_id = __SID_PH__ AND created >= 3610 AND created <= 8000");
  // Every hour wholly in the window: the one from its first second, and none past its end.
  EXPECT_EQ(span_lookup_rows(10, 8000, true),
            "qex_stats2_history_x60 WHERE server_id = __SID_PH__ AND created >= 3609 AND created <= 7999");
  EXPECT_EQ(kBrellColumns,
            "ts, uid, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
            "limit_write_on_period_end, cause_of_restrict");
}

}  // namespace
}  // namespace tessaro::db
