// Tests of path data: tenths, flat runs reduced to their ends, turns kept.
#include "report/svg/svg_path.h"

#include <gtest/gtest.h>

namespace tessaro::report {
namespace {

TEST(SvgPath, TenthsAndFlatRuns) {
  std::string out;
  {
    PathData p(out);
    p.move(0, 10);
    for (int x = 1; x <= 100; ++x) p.line(x, 10);  // flat: two points
    p.line(101, 5.04);
    p.line(102, 5.04);
    p.line(-0.25, 5.04);  // a turn on the same line is kept
    p.close();
    p.move(1.05, 2);
  }
  EXPECT_EQ(out, "M0,10L100,10L101,5L102,5L-0.3,5ZM1.1,2");
}

TEST(SvgPath, Tenths) {
  const struct {
    std::int64_t t;
    std::string s;
  } cases[] = {{0, "0"}, {5, "0.5"}, {-5, "-0.5"}, {123, "12.3"}, {-120, "-12"}, {1000000, "100000"}};
  for (const auto& c : cases) {
    std::string out;
    append_tenths(out, c.t);
    EXPECT_EQ(out, c.s);
  }
  EXPECT_EQ(to_tenths(1e300), 1000000000000000);
  EXPECT_EQ(to_tenths(-1e300), -1000000000000000);
}

}  // namespace
}  // namespace tessaro::report
