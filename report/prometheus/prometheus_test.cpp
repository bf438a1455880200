// Tests of the exposition format: label values escaped for any bytes, a family's lines, values in
// their shortest round-trip form.
#include "report/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaro::report {
namespace {

TEST(Prometheus, LabelValuesAreOneLabelAndDriveNoTerminal) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"alice", "alice"},
      {"a\"b", "a\\\"b"},
      // A backslash is doubled as the table shows it ("\\"), then the format escapes both.
      {"back\\slash", "back\\\\\\\\slash"},
      {"\\n", "\\\\\\\\n"},  // no name reads as the table's escape of a line feed
      // Controls as the table shows them ("\x1b"), whose backslash the format then escapes.
      {"two\nlines", "two\\\\x0alines"},
      {"tab\tcr\resc\x1b[31m", "tab\\\\x09cr\\\\x0desc\\\\x1b[31m"},
      {"bel\x07 del\x7f c1\xc2\x9b", "bel\\\\x07 del\\\\x7f c1\\\\x9b"},
      {"rtl\xe2\x80\xae", "rtl\\\\u202e"},
      {"\xFF\xFE ok \xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD ok \xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_label_value(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Prometheus, LinesOfAFamily) {
  std::string out;
  Exposition x(out);
  x.family("tessaro_account_cpu_cores", "Average CPU\nusage \\ cores");
  x.sample("tessaro_account_cpu_cores");
  x.label("id", std::int64_t{1001});
  x.label("username", "al\"ice");
  x.value(0.25);
  x.sample("tessaro_account_cpu_cores");
  x.label("id", std::int64_t{-1002});
  x.value(std::int64_t{-7});
  x.sample("tessaro_account_cpu_cores");
  x.value(4096.0);
  x.family("tessaro_account_limit_faults_total", "Faults", MetricType::Counter);
  EXPECT_EQ(out,
            "# HELP tessaro_account_cpu_cores Average CPU\\nusage \\\\ cores\n"
            "# TYPE tessaro_account_cpu_cores gauge\n"
            "tessaro_account_cpu_cores{id=\"1001\",username=\"al\\\"ice\"} 0.25\n"
            "tessaro_account_cpu_cores{id=\"-1002\"} -7\n"
            "tessaro_account_cpu_cores 4096\n"
            "# HELP tessaro_account_limit_faults_total Faults\n"
            "# TYPE tessaro_account_limit_faults_total counter\n");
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
