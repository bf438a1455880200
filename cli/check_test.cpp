// Tests of the check's command line: the ranges and their defaults, the oldest data, and usage
// errors that a monitoring system reads as UNKNOWN.
#include "cli/check.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

Cli parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "tessaro-statistics");
  auto outcome = parse_arguments(args);
  EXPECT_TRUE(std::holds_alternative<Cli>(outcome));
  return std::holds_alternative<Cli>(outcome) ? std::get<Cli>(outcome) : Cli{};
}

TEST(Check, TheRangesAndTheirDefaults) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::int64_t> streak;
    bool usage_streak;
    std::string warning, critical;
    std::int64_t max_age;
  } cases[] = {
      {{"--check"}, std::nullopt, false, "@90:", "@1:", 600},
      {{"--check", "--percentage", "75", "--threshold", "5"}, std::nullopt, false, "@75:", "@5:", 600},
      {{"--check", "--warning", "80%", "--critical", "~:10", "--max-age", "1h"},
       std::nullopt,
       false,
       "80",
       "~:10",
       3600},
      // In a streak report the ranges count buckets: a fault streak is CRITICAL, a usage one WARNING.
      {{"--check"}, 3, false, "", "@3:", 600},
      {{"--check"}, 3, true, "@3:", "", 600},
      {{"--check", "--warning", "@2:"}, 3, false, "@2:", "@3:", 600},
  };
  for (const auto& c : cases) {
    const auto rules = check_rules(parsed(c.args), c.streak, c.usage_streak);
    ASSERT_TRUE(rules) << rules.error().message;
    EXPECT_EQ(rules->warning.text(), c.warning);
    EXPECT_EQ(rules->critical.text(), c.critical);
    EXPECT_EQ(rules->max_age, c.max_age);
  }
  EXPECT_TRUE(check_rules(parsed({"--check"}), std::nullopt, false)->warning.percent);
}

TEST(Check, RangesThatAreWrong) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::int64_t> streak;
    std::string message;
  } cases[] = {
      {{"--warning", "10:5"}, std::nullopt, "--warning: invalid range '10:5': the start is above the end"},
      {{"--critical", "lots"}, std::nullopt, "--critical: invalid range 'lots': the end is not a number"},
      {{"--warning=90%"}, 2, "--warning counts the buckets of a streak with --streak: leave out the %"},
      {{"--max-age", "0"}, std::nullopt, "Invalid --max-age value: 0"},
      {{"--max-age", "soon"}, std::nullopt, "Invalid --max-age value: soon"},
  };
  for (const auto& c : cases) {
    const auto rules = check_rules(parsed(c.args), c.streak, false);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message, c.message);
  }
}

TEST(Check, UsageErrorsAreUnknown) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"--check", "--limit", "x"}, 3, "TESSARO UNKNOWN - usage: --limit: invalid value 'x'\n"},
      {{"--format", "check", "--nope"},
       3,
       "TESSARO UNKNOWN - usage: The following argument was not expected: --nope\n"},
      {{"--format=check", "--json"},
       3,
       "TESSARO UNKNOWN - usage: --json means --format json and cannot be used with --format check; the formats "
       "are: table, json, csv, tsv, svg, prometheus, check\n"},
      {{"--check", "--json"}, 3, "TESSARO UNKNOWN - usage: --json and --check cannot be used together\n"},
      {{"--json", "--limit", "x"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"tessaro-statistics"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto outcome = parse_arguments(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const ParseExit& e = std::get<ParseExit>(outcome);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err.empty(), c.code == 3);
  }
  EXPECT_EQ(parsed({"--check"}).output_format(), OutputFormat::Check);
  EXPECT_EQ(parsed({"--check"}).flagged, OutputFormat::Check);
}

}  // namespace
}  // namespace tessaro::cli
