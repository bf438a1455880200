// Tests of min/max downsampling: peaks, dips and faults survive, wide buckets fill every column
// they cover, buckets outside the range land at its ends, and the extent is exact.
#include "report/svg/pixel_columns.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaro::report {
namespace {

TEST(PixelColumns, ManyBucketsPerColumnKeepTheirExtremes) {
  // 1000 one-second buckets on 10 columns: 100 per column; one peak, one dip, one fault.
  PixelColumns p(0, 1000, 10);
  for (int t = 0; t < 1000; ++t) {
    const double usage = t == 431 ? 9.5 : t == 777 ? -1 : 2;
    p.add(t, t + 1, usage, t < 500 ? 4 : 8, t == 950 ? 3 : 0);
  }
  const auto& c = p.columns();
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[4].high, 9.5);
  EXPECT_EQ(c[4].low, 2);
  EXPECT_EQ(c[7].low, -1);
  EXPECT_EQ(c[7].high, 2);
  EXPECT_EQ(c[3].high, 2);
  EXPECT_EQ(c[4].limit, 4);
  EXPECT_EQ(c[5].limit, 8);
  EXPECT_EQ(c[9].faults, 3);
  EXPECT_EQ(c[8].faults, 0);
  const SeriesExtent& e = p.extent();
  EXPECT_EQ(e.buckets, 1000u);
  EXPECT_EQ(e.high, 9.5);
  EXPECT_EQ(e.low, -1);
  EXPECT_EQ(e.limit, 8);
  EXPECT_EQ(e.faults, 3);
}

TEST(PixelColumns, WideBucketsCoverTheirColumnsAndGapsStayEmpty) {
  // Two hourly buckets on 24 columns of a day, with nothing in between.
  PixelColumns p(0, 86400, 24);
  p.add(3600, 7200, 1, 0, 0);
  p.add(36000, 43200, 5, 6, 1);  // two hours: columns 10 and 11
  const auto& c = p.columns();
  EXPECT_FALSE(c[0].has_data);
  EXPECT_TRUE(c[1].has_data);
  EXPECT_FALSE(c[2].has_data);
  EXPECT_FALSE(c[9].has_data);
  EXPECT_TRUE(c[10].has_data && c[11].has_data);
  EXPECT_FALSE(c[12].has_data);
  EXPECT_EQ(c[11].faults, 1);
  EXPECT_EQ(p.extent().faults, 1);  // counted once, not once per column
}

TEST(PixelColumns, OutsideAndOddValues) {
  PixelColumns p(1000, 2000, 4);
  p.add(-5000, -4000, 1, 0, 0);  // before the range: the first column
  p.add(9000, 9999, 2, 0, 0);    // after it: the last
  p.add(1500, 1500, std::nan(""), INFINITY, std::numeric_limits<std::int64_t>::max());
  p.add(1500, 1501, 1, 0, 5);
  const auto& c = p.columns();
  EXPECT_EQ(c[0].high, 1);
  EXPECT_EQ(c[3].high, 2);
  EXPECT_EQ(c[2].low, 0);  // not a number: 0
  EXPECT_EQ(c[2].limit, 0);
  EXPECT_EQ(c[2].faults, std::numeric_limits<std::int64_t>::max());  // saturates
  EXPECT_EQ(p.extent().faults, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(p.column_of(std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(p.column_of(std::numeric_limits<std::int64_t>::max()), 3u);
}

}  // namespace
}  // namespace tessaro::report
