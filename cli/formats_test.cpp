// Tests of the formats' table: every row's word, reports, gathering and ending, the scope rule,
// and the texts derived from the rows.
#include "cli/formats.h"

#include <gtest/gtest.h>

#include "cli/command_line.h"

namespace tessaro::cli {
namespace {

TEST(Formats, EveryRow) {
  const struct {
    std::string_view word;
    bool summary, history, fleet;
    std::string_view flag;
    Gathered needs;
    FailureEnding failure;
    report::Rules rules;
    bool natural_width = false;
  } expected[] = {
      {"table",
       true,
       true,
       true,
       "",
       {.data_span = true, .brell_status = true, .fault_times = true},
       FailureEnding::ErrorLine,
       report::Rules::People},
      {"json", true, true, true, "-j,--json", {.brell_status = true}, FailureEnding::Document, report::Rules::Contract},
      {"csv",
       true,
       true,
       true,
       "",
       {.account_name = true, .fault_times = true},
       FailureEnding::ErrorLine,
       report::Rules::People},
      {"tsv",
       true,
       true,
       true,
       "",
       {.account_name = true, .fault_times = true},
       FailureEnding::ErrorLine,
       report::Rules::People},
      {"svg", false, true, false, "", {.account_name = true}, FailureEnding::ErrorLine, report::Rules::People, true},
      {"prometheus", true, false, true, "", {.newest_sample = true}, FailureEnding::ErrorLine, report::Rules::People},
      {"check",
       true,
       false,
       false,
       "--check",
       {.newest_sample = true},
       FailureEnding::StatusLine,
       report::Rules::People},
  };
  ASSERT_EQ(std::size(expected), kOutputFormats.size());
  for (std::size_t i = 0; i < kOutputFormats.size(); ++i) {
    const OutputFormatRow& row = kOutputFormats[i];
    const auto& e = expected[i];
    SCOPED_TRACE(row.word);
    EXPECT_EQ(row.word, e.word);
    EXPECT_EQ(format_named(row.word), row.format);
    EXPECT_EQ(&format_row(row.format), &row);
    EXPECT_EQ((std::tuple{row.summary, row.history, row.fleet()}), (std::tuple{e.summary, e.history, e.fleet}));
    EXPECT_EQ((std::tuple{row.needs.data_span, row.needs.brell_status, row.needs.account_name, row.needs.fault_times,
                          row.needs.newest_sample}),
              (std::tuple{e.needs.data_span, e.needs.brell_status, e.needs.account_name, e.needs.fault_times,
                          e.needs.newest_sample}));
    EXPECT_EQ(row.failure, e.failure);
    EXPECT_EQ(row.flag, e.flag);
    EXPECT_EQ(row.rules, e.rules);
    EXPECT_EQ(row.natural_width != nullptr, e.natural_width);
    EXPECT_NE(row.write, nullptr);
    // --json means the one format whose failures are documents.
    EXPECT_EQ(row.flag == kJsonFlag, row.failure == FailureEnding::Document);
  }
  EXPECT_EQ(format_named("JSON"), OutputFormat::Json);  // letter case does not matter
  EXPECT_EQ(format_named("Csv"), OutputFormat::Csv);
  EXPECT_FALSE(format_named("jsonx"));
  EXPECT_FALSE(format_named(""));
}

TEST(Formats, TheChoiceOfFormat) {
  EXPECT_EQ(chosen_format(std::nullopt, std::nullopt), *format_named("table"));
  EXPECT_EQ(chosen_format(json_flag_format(), std::nullopt), *format_named("json"));
  EXPECT_EQ(chosen_format(std::nullopt, format_named("csv")), *format_named("csv"));
  EXPECT_EQ(kFormatWords, "table, json, csv, tsv, svg, prometheus, check");
  EXPECT_EQ(kFormatHelp,
            "report format: table (without --json), json, csv, tsv, svg (a chart of one account's history, "
            "with --id), prometheus (a summary as Prometheus text) or check (a monitoring plugin's status line, "
            "as --check)");
  EXPECT_EQ(long_flag(format_row(OutputFormat::Json)), "--json");
  EXPECT_EQ(long_flag(format_row(OutputFormat::Check)), "--check");
}

TEST(Formats, AFormatAskedForAReportItDoesNotWrite) {
  const auto error = [](std::string_view word, ScopeKind scope, bool privileged) {
    return format_scope_error(format_row(*format_named(word)), scope, privileged);
  };
  EXPECT_EQ(error("svg", ScopeKind::Summary, true), "--format svg draws the history of one account: name it with --id");
  EXPECT_EQ(error("prometheus", ScopeKind::History, true),
            "--format prometheus writes a summary of accounts, not a history: leave out --id");
  EXPECT_EQ(error("prometheus", ScopeKind::History, false),
            "--format prometheus writes a summary of accounts, and a user other than root on the host only ever "
            "gets the history of their own account");
  EXPECT_EQ(error("svg", ScopeKind::Fleet, true),
            "--format svg draws the history of one account, not a report of every server: leave out --all-servers");
  for (const OutputFormatRow& row : kOutputFormats) {
    for (const bool privileged : {true, false}) {
      EXPECT_EQ(!format_scope_error(row, ScopeKind::Summary, privileged), row.summary) << row.word;
      EXPECT_EQ(!format_scope_error(row, ScopeKind::History, privileged), row.history) << row.word;
      EXPECT_EQ(!format_scope_error(row, ScopeKind::Fleet, privileged), row.fleet()) << row.word;
    }
  }
}

TEST(Formats, TheParserTakesTheRowsWords) {
  for (const OutputFormatRow& row : kOutputFormats) {
    const auto parsed = parse_arguments({"tessaro-statistics", "--format", std::string(row.word)});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << row.word;
    EXPECT_EQ(std::get<Cli>(parsed).output_format(), row.format);
  }
  const auto wrong = parse_arguments({"tessaro-statistics", "--format", "xml"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(wrong));
  EXPECT_NE(std::get<ParseExit>(wrong).err.find("--format: 'xml' is not one of: " + std::string(kFormatWords)),
            std::string::npos);
}

}  // namespace
}  // namespace tessaro::cli
