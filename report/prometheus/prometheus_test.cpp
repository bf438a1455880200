// Tests of the exposition format: label values escaped for any bytes, families written whole
// with HELP and TYPE, values in their shortest round-trip form.
#include "report/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaro::report {
namespace {

TEST(Prometheus, LabelValuesKeepTheirQuotes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"alice", "alice"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tcr\resc\x1b", "tab\tcr\resc\x1b"},  // the format allows them as they are
      {"\xFF\xFE ok \xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD ok \xC3\xA9"},
      {"\\n", "\\\\n"},  // a backslash before an n stays two characters
  };
  for (const auto& c : cases) {
    std::string out;
    append_label_value(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Prometheus, FamiliesAreWrittenWhole) {
  LabelSet a;
  a.add("id", "1001");
  a.add("username", "al\"ice");
  LabelSet b;
  b.add("id", "1002");
  EXPECT_EQ(a.text(), "{id=\"1001\",username=\"al\\\"ice\"}");
  EXPECT_EQ(LabelSet{}.text(), "");

  GaugeFamily f("tessaro_account_cpu_cores", "Average CPU\nusage \\ cores");
  f.add(a.text(), 0.25);
  f.add(b.text(), std::int64_t{-7});
  f.add(LabelSet{}.text(), 4096.0);
  std::string out;
  f.append_to(out);
  EXPECT_EQ(out,
            "# HELP tessaro_account_cpu_cores Average CPU\\nusage \\\\ cores\n"
            "# TYPE tessaro_account_cpu_cores gauge\n"
            "tessaro_account_cpu_cores{id=\"1001\",username=\"al\\\"ice\"} 0.25\n"
            "tessaro_account_cpu_cores{id=\"1002\"} -7\n"
            "tessaro_account_cpu_cores 4096\n");

  std::string none;
  GaugeFamily("tessaro_empty", "nothing").append_to(none);
  EXPECT_EQ(none, "");
}

TEST(Prometheus, ValuesReadBackExactly) {
  const struct {
    double v;
    std::string text;
  } cases[] = {
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.346, "12.346"},
      {1e16, "1e+16"},
      {1e-7, "1e-07"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_sample_value(out, c.v);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.v)) { EXPECT_EQ(std::stod(out), c.v); }
  }
}

}  // namespace
}  // namespace tessaro::report
