// Tests of the shared value text rules.
#include "db/engine/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tessaro::db {
namespace {

// Runs an append form after existing text: a success must keep that text and add the value, a
// failure must leave it untouched.
template <class Append>
std::optional<std::string> appended(Append append, std::string_view text) {
  std::string out = "x";
  if (!append(out, text)) {
    EXPECT_EQ(out, "x") << text;
    return std::nullopt;
  }
  EXPECT_TRUE(out.starts_with("x")) << text;
  return out.substr(1);
}

TEST(ValueText, Integers) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(integer_text(value), text);
    std::string out = "x";
    append_integer_text(out, value);
    EXPECT_EQ(out, std::string("x") + text);
  }
}

TEST(ValueText, FloatsAreShortestPositional) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},
      {3.0, "3"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.5, "-0.5"},
      {1e16, "10000000000000000"},
      {112.5, "112.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

TEST(ValueText, FloatsDeliveredAsText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1e-07", "0.0000001"},
      {"1710000060", "1710000060"},
      {"112.5", "112.5"},
      {"-Infinity", "-inf"},
      {"Infinity", "inf"},
      {"NaN", "NaN"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(appended(append_float_text_from_client, text), expected) << text;
}

TEST(ValueText, DecimalsKeepTheirScale) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"12.5000", "12.5000"},
      {"-12.5000", "-12.5000"},
      {"+3", "3"},
      {"0", "0"},
      {"-0.00", "0.00"},
      {"112.5000000000000000", "112.5000000000000000"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"1e5", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(appended(append_decimal_text, text), expected) << text;
}

}  // namespace
}  // namespace tessaro::db
