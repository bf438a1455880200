#include "report/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "core/text.h"

namespace tessaro::report {
namespace {

std::string f(double d) {
  std::string s;
  append_json_double(s, d);
  return s;
}

TEST(JsonDouble, ShortestFormWithPointOrExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.346, "12.346"},
      {4096.0, "4096.0"},
      {8192.0, "8192.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789012.5, "123456789012.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-2.5, "-2.5"},
      {3.424754321597792e+18, "3.424754321597792e18"},
      {12.3, "12.3"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.value), c.text) << c.value;
  EXPECT_EQ(f(NAN), "0");
  EXPECT_EQ(f(-INFINITY), "0");
}

TEST(JsonDouble, RoundTripsRandomValues) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string s = f(d);
    EXPECT_EQ(nlohmann::json::parse(s).get<double>(), d) << s;
    EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
  }
}

// Whole numbers take a shorter path than other values; both must print the same digits.
TEST(JsonDouble, WholeNumbersPrintTheirShortestFixedDigits) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {1, -1, 999999999999999.0, -999999999999999.0, 1e15, -1e15, 4503599627370496.0};
  for (int i = 0; i < 20000; ++i) {
    const double magnitude = std::ldexp(1.0, static_cast<int>(rng() % 54));
    values.push_back(std::trunc(std::ldexp(static_cast<double>(rng() >> 11), -53) * magnitude) * (i % 2 ? -1 : 1));
  }
  for (const double d : values) {
    if (std::fabs(d) >= 1e16 || d == 0) continue;
    char fixed[64];
    const auto r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
    EXPECT_EQ(f(d), std::string(fixed, r.ptr) + ".0") << d;
  }
}

std::string json_text(std::string_view text) {
  std::string s;
  append_json_string(s, text);
  return s;
}

#define FFFD "\xEF\xBF\xBD"

TEST(JsonString, EachInvalidUtf8SequenceBecomesOneReplacementCharacter) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"a\x80"
       "b",
       "\"a" FFFD "b\""},                                   // lone continuation byte
      {"\x80\xBF", "\"" FFFD FFFD "\""},                    // two lone continuation bytes
      {"\xC0\xAF", "\"" FFFD FFFD "\""},                    // overlong "/", two bytes
      {"\xE0\x80\xAF", "\"" FFFD FFFD FFFD "\""},           // overlong, three bytes
      {"\xF0\x80\x80\xAF", "\"" FFFD FFFD FFFD FFFD "\""},  // overlong, four bytes
      {"\xC1\xBF", "\"" FFFD FFFD "\""},                    // C1 never starts a sequence
      {"\xED\xA0\x80", "\"" FFFD FFFD FFFD "\""},           // U+D800 encoded in UTF-8
      {"\xED\xBF\xBF", "\"" FFFD FFFD FFFD "\""},           // U+DFFF
      {"\xF4\x90\x80\x80", "\"" FFFD FFFD FFFD FFFD "\""},  // U+110000
      {"\xF5\x80\x80\x80", "\"" FFFD FFFD FFFD FFFD "\""},  // no such lead byte
      {"\xFF\xFE", "\"" FFFD FFFD "\""},
      {"ab\xC3", "\"ab" FFFD "\""},  // cut short at the end
      {"ab\xE2\x82", "\"ab" FFFD "\""},
      {"\xF0\x9F\x98", "\"" FFFD "\""},
      {"\xE2\x82x", "\"" FFFD "x\""},  // cut short inside the text
      {"\xF0\x9F\x98\"", "\"" FFFD "\\\"\""},
      {"\xE2\x82\n\xFF\\", "\"" FFFD "\\n" FFFD "\\\\\""},
      {"\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9" FFFD "\xC3\xA9\""},  // valid neighbours are kept
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",  // U+D7FF U+E000 U+FFFF U+10FFFF
       "\"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      {FFFD, "\"" FFFD "\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    const std::string out = json_text(c.bytes);
    EXPECT_EQ(out, c.json) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(core::is_utf8(out));
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonString, RandomBytesReadBackAsTheirLossyDecoding) {
  std::mt19937_64 rng(12);
  // Mostly bytes that start or continue sequences, so that every kind of error is frequent.
  const std::string alphabet = "a\"\\\n\x01\x7F\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\x80\x8F\x90\x9F\xA0\xBF";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 12);
  for (int n = 0; n < 20000; ++n) {
    std::string bytes;
    for (std::size_t k = length(rng); k > 0; --k) bytes += alphabet[pick(rng)];
    const std::string out = json_text(bytes);
    ASSERT_TRUE(core::is_utf8(out)) << testing::PrintToString(bytes);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), core::utf8_lossy(bytes)) << testing::PrintToString(bytes);
  }
}

TEST(JsonWriter, WritesCompactEscapedDocuments) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a\"b");
  w.value("line\nbreak\x01\\ \xC3\xA9");
  w.key("n");
  w.value(std::int64_t{-5});
  w.key("list");
  w.begin_array();
  w.value_float(1.0);
  w.value_float(INFINITY);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"a\"b":"line\nbreak\u0001\\ )"
                 "\xC3\xA9"
                 R"(","n":-5,"list":[1.0,0,{}]})");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace tessaro::report
