// Tests of figures for people: fixed decimals, IEC sizes and shares of a limit.
#include "report/table/figure_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaro::report {
namespace {

template <class F>
std::string text(F f) {
  std::string s;
  f(s);
  return s;
}

TEST(FigureText, FixedDecimals) {
  EXPECT_EQ(text([](auto& s) { append_fixed(s, 12.345, 1); }), "12.3");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, 0.05, 1); }), "0.1");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, -0.01, 1); }), "0.0");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, -2.5, 0); }), "-3");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, 0.25, 1); }), "0.3");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, 0.001, 2); }), "0.00");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, -0.05, 2); }), "-0.05");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, 123456.789, 2); }), "123456.79");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, 1e20, 0); }), "100000000000000000000");
  EXPECT_EQ(text([](auto& s) { append_fixed(s, std::nan(""), 1); }), "0.0");
}

TEST(FigureText, SizesInIecUnits) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10137, "9.9 KiB"},
      {10189, "10 KiB"},  // 9.95 KiB rounds to 10
      {10240, "10 KiB"},
      {999 * 1024, "999 KiB"},
      {1023 * 1024, "1.0 MiB"},  // below 1000 of a unit, else the next
      {1023.6 * 1024, "1.0 MiB"},
      {536870912, "512 MiB"},
      {1.25 * 1073741824, "1.3 GiB"},  // half away from zero
      {8e18, "6.9 EiB"},
      {-2048, "-2.0 KiB"},
  };
  for (const auto& c : cases) {
    const std::string s = text([&](auto& out) { append_iec(out, c.bytes); });
    EXPECT_EQ(s, c.text) << c.bytes;
    EXPECT_LE(s.size(), kIecWidth + (c.bytes < 0 ? 1 : 0)) << s;
  }
}

TEST(FigureText, SharesOfALimit) {
  EXPECT_EQ(share_percent(45, 50), 90.0);
  EXPECT_EQ(share_percent(150, 100), 150.0);  // never capped
  EXPECT_FALSE(share_percent(10, 0));         // unlimited
  EXPECT_FALSE(share_percent(std::numeric_limits<double>::infinity(), 10));
  EXPECT_EQ(text([](auto& s) { append_share(s, 89.99); }), "89");  // shown as 90 only when it is 90
  EXPECT_EQ(text([](auto& s) { append_share(s, 90); }), "90");
  EXPECT_EQ(text([](auto& s) { append_share(s, 1234.5); }), "1234");
}

}  // namespace
}  // namespace tessaro::report
