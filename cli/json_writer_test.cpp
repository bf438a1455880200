/*
 * Compares the JSON writer's output with exact texts and reads it back through nlohmann::json.
 * Single doubles go through f, which hands append_json_double an empty string. A whole document
 * goes through a JsonWriter that appends to a string the test owns.
 */
#include "cli/json_writer.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace tessaro::cli {
namespace {

std::string f(double d) {
  std::string s;
  append_json_double(s, d);
  return s;
}

// The table pins where the notation changes: 1e15 is written out and 1e16 is not; 1e-5 is written
// out and 1e-6 is not.
TEST(JsonDouble, ShortestFormWithPointOrExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},           {-0.0, "-0.0"},         {12.346, "12.346"},
      {4096.0, "4096.0"},     {8192.0, "8192.0"},     {0.30000000000000004, "0.30000000000000004"},
      {123456789012.5, "123456789012.5"},             {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1.5e17, "1.5e17"},     {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"}, {1e-6, "1e-6"},         {1e-7, "1e-7"},
      {-2.5, "-2.5"},         {3.424754321597792e+18, "3.424754321597792e18"},
      {12.3, "12.3"},         {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.value), c.text) << c.value;
  // JSON has no form for NaN or infinity, so both are expected as a bare 0, without the point a
  // finite zero gets.
  EXPECT_EQ(f(NAN), "0");
  EXPECT_EQ(f(-INFINITY), "0");
}

TEST(JsonDouble, RoundTripsRandomValues) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Raw bits reach every exponent, subnormals included; an all-ones exponent means NaN or
    // infinity and is skipped below.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string s = f(d);
    EXPECT_EQ(nlohmann::json::parse(s).get<double>(), d) << s;
    EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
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
  EXPECT_EQ(out, R"({"a\"b":"line\nbreak\u0001\\ )" "\xC3\xA9" R"(","n":-5,"list":[1.0,0,{}]})");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace tessaro::cli
