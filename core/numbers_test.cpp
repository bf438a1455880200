#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace tessaro::core {
namespace {

// The same bits as std::round for every kind of value: halves, the values just below them, signed
// zeros, the edges of the fast range, and values beyond it.
TEST(Numbers, RoundHalfAwayIsStdRound) {
  const double below_half = std::nextafter(0.5, 0.0);
  std::vector<double> values{0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             1.5,
                             -1.5,
                             2.5,
                             -2.5,
                             below_half,
                             -below_half,
                             0.49999,
                             -0.3,
                             1e-300,
                             4503599627370495.5,
                             -4503599627370495.5,
                             4503599627370496.0,
                             9007199254740993.0,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  std::uint64_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
    values.push_back((unit - 0.5) * std::ldexp(1.0, static_cast<int>(state % 60)));
    values.push_back(std::floor(values.back()) + 0.5);
  }
  for (const double v : values) {
    const double want = std::round(v);
    const double got = round_half_away(v);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
      continue;
    }
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << v;
    EXPECT_EQ(got, want) << v;
  }
}

TEST(Numbers, SignedIntegersAreDigitsOnly) {
  EXPECT_EQ(parse_i64("42"), 42);
  EXPECT_EQ(parse_i64("-7"), -7);
  EXPECT_EQ(parse_i64("+7"), 7);
  EXPECT_EQ(parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // "+-1" has its own guard in the parser: once the plus is removed, from_chars would accept the
  // rest as -1.
  for (const char* bad : {"", "+", "-", "1.0", " 1", "1 ", "9223372036854775808", "0x10", "+-1", "NULL"})
    EXPECT_FALSE(parse_i64(bad).has_value()) << bad;
}

TEST(Numbers, UnsignedIntegers) {
  // A leading zero does not mean octal: the result is 10, not 8.
  EXPECT_EQ(parse_u64("+010"), 10u);
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "1e2"}) EXPECT_FALSE(parse_u64(bad)) << bad;
}

TEST(Numbers, Floats) {
  EXPECT_EQ(parse_f64("112.5000"), 112.5);
  EXPECT_EQ(parse_f64("+2"), 2.0);
  EXPECT_EQ(parse_f64("-1e-7"), -1e-7);
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  EXPECT_EQ(parse_f64("-inf"), -HUGE_VAL);
  // from_chars reports these as out of range, and strtod then supplies infinity or zero. The sign
  // is applied afterwards.
  EXPECT_EQ(parse_f64("1e400"), HUGE_VAL);
  EXPECT_EQ(parse_f64("-1e400"), -HUGE_VAL);
  EXPECT_EQ(parse_f64("1e-400"), 0.0);
  for (const char* bad : {"", "NULL", "1,5", "--1", "1.5x"}) EXPECT_FALSE(parse_f64(bad)) << bad;
}

TEST(Numbers, WholeNumbersReadAsTheNearestDouble) {
  // Up to 15 digits and beyond, with signs and leading zeros, as the general decimal reader reads them.
  for (const char* text :
       {"0", "-0", "+0", "7", "007", "-42", "999999999999999", "-999999999999999", "1000000000000000",
        "9007199254740993", "18446744073709551617", "123456789012345678901234"}) {
    double expected = 0;
    const std::string_view t(text);
    // from_chars does not accept a leading plus, so the sign is cut off here and applied by hand.
    // 9007199254740993 is 2^53 + 1, which no double holds, and reads as 9007199254740992.
    const std::string_view digits = t.substr(t.front() == '-' || t.front() == '+' ? 1 : 0);
    std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    if (t.front() == '-') expected = -expected;
    const auto got = parse_f64(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, expected) << text;
    // -0.0 == 0.0 holds, so only the sign bit can show that "-0" kept its sign.
    EXPECT_EQ(std::signbit(*got), t.front() == '-') << text;
  }
}

TEST(Numbers, PlainDoubleIsShortestPositional) {
  EXPECT_EQ(format_plain_double(3.0), "3");
  EXPECT_EQ(format_plain_double(2.5), "2.5");
  EXPECT_EQ(format_plain_double(1e-7), "0.0000001");
  EXPECT_EQ(format_plain_double(0.9), "0.9");
  EXPECT_EQ(format_plain_double(0.07), "0.07");
  EXPECT_EQ(format_plain_double(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_plain_double(1e16), "10000000000000000");
  EXPECT_EQ(format_plain_double(std::nan("")), "NaN");
  EXPECT_EQ(format_plain_double(-HUGE_VAL), "-inf");
}

}  // namespace
}  // namespace tessaro::core
