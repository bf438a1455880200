// Tests of the option surface, usage errors and the field-choice checks.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessaro::cli {
namespace {

// Puts a program name in front, because parse_arguments skips the first word.
ParseOutcome parse(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"tessaro-statistics"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_arguments(argv);
}

// For command lines that must parse. An unexpected exit is recorded as a failure and a default Cli
// returned, so the calling test goes on and reports its other checks too.
Cli parsed(std::initializer_list<std::string> args) {
  ParseOutcome o = parse(args);
  if (auto* e = std::get_if<ParseExit>(&o)) {
    ADD_FAILURE() << "unexpected exit " << e->code << ": " << e->err;
    return {};
  }
  return std::get<Cli>(o);
}

using Words = std::vector<std::string>;

TEST(CommandLine, DefaultsWithoutOptions) {
  for (const Cli& c : {parsed({}), parsed({"-j"})}) {
    EXPECT_EQ(c.show, Words{"all"});
    EXPECT_EQ(c.time_unit, "1m");
    EXPECT_EQ(c.percentage, 90U);
    EXPECT_EQ(c.threshold, 1U);
    EXPECT_FALSE(c.id || c.by_usage || c.by_fault || c.server_id || c.from || c.to || c.period || c.order_by ||
                 c.for_reseller || c.limit);
  }
  EXPECT_FALSE(parsed({}).flagged);
  EXPECT_EQ(parsed({"-j"}).flagged, OutputFormat::Json);
  EXPECT_EQ(parsed({"--json"}).flagged, OutputFormat::Json);
}

TEST(CommandLine, MultiWordOptionsCollectAllWordsInOrder) {
  // A list option takes words until the next option, so the date and time need no quotes.
  // Repeating the option appends instead of replacing, as the -f line below shows.
  Cli a = parsed({"-j", "--from", "2024-03-01", "10:00", "--to", "2024-03-02"});
  EXPECT_EQ(a.from, (Words{"2024-03-01", "10:00"}));
  EXPECT_EQ(a.to, (Words{"2024-03-02"}));
  EXPECT_EQ(parsed({"-j", "-f", "2024-03-01", "-f", "10:00"}).from, (Words{"2024-03-01", "10:00"}));
  EXPECT_EQ(parsed({"-t", "x", "-j"}).to, (Words{"x"}));
  EXPECT_EQ(parsed({"--show", "cpu", "--show", "io"}).show, (Words{"cpu", "io"}));
  EXPECT_EQ(parsed({"--show", "cpu", "io", "-j"}).show, (Words{"cpu", "io"}));
  // The comma is not split here; expand_columns does that later, so the field holds one word.
  EXPECT_EQ(parsed({"--show", "cpu,io"}).show, (Words{"cpu,io"}));
}

TEST(CommandLine, ValuesAreKeptAsTyped) {
  Cli c = parsed({"-j", "--by-usage", "CPU", "--by-fault", "Any", "--server_id", "web1", "--period", " Today ", "-o",
                  "CPU_Faults", "--time-unit", "Dyn", "-r", "res 1"});
  EXPECT_EQ(c.by_usage, "CPU");
  EXPECT_EQ(c.by_fault, "Any");
  EXPECT_EQ(c.server_id, "web1");
  EXPECT_EQ(c.period, " Today ");
  EXPECT_EQ(c.order_by, "CPU_Faults");
  EXPECT_EQ(c.time_unit, "Dyn");
  EXPECT_EQ(c.for_reseller, "res 1");
  EXPECT_EQ(parsed({"--server-id", "web1"}).server_id, "web1");
  EXPECT_EQ(parsed({"--order-by=mysql_cpu"}).order_by, "mysql_cpu");
  Cli cluster = parsed({"-jo", "cpu"});
  EXPECT_EQ(cluster.flagged, OutputFormat::Json);
  EXPECT_EQ(cluster.order_by, "cpu");
  EXPECT_EQ(parsed({"-jf2024-03-01"}).from, (Words{"2024-03-01"}));
  // A value that starts with a dash is accepted when attached with '='.
  EXPECT_EQ(parsed({"--period=-5m"}).period, "-5m");
  // Empty texts are kept: they fail later with the message of the option that reads them.
  EXPECT_EQ(parsed({"--from", ""}).from, (Words{""}));
  EXPECT_EQ(parsed({"--period", ""}).period, "");
  EXPECT_EQ(parsed({"--show", ""}).show, (Words{""}));
}

TEST(CommandLine, IntegerOptionsAcceptDecimalWithinTheirType) {
  EXPECT_EQ(parsed({"--id", "42"}).id, 42);
  // The minus sign is accepted only because the value is attached with '='; the separated form is
  // among the usage errors below.
  EXPECT_EQ(parsed({"--id=-5"}).id, -5);
  // Both ends of the 64-bit range must parse; one more than the maximum is a usage error.
  EXPECT_EQ(parsed({"--id=9223372036854775807"}).id, INT64_MAX);
  EXPECT_EQ(parsed({"--id=-9223372036854775808"}).id, INT64_MIN);
  EXPECT_EQ(parsed({"--limit", "0"}).limit, 0U);
  // A leading zero does not mean octal: the result is 10, not 8.
  EXPECT_EQ(parsed({"--limit", "010"}).limit, 10U);
  EXPECT_EQ(parsed({"--limit=4294967295"}).limit, 4294967295U);
  // Parsing sets no upper bound but that of the 32-bit type, so 250 is kept.
  EXPECT_EQ(parsed({"--percentage", "250"}).percentage, 250U);
  EXPECT_EQ(parsed({"--threshold", "0"}).threshold, 0U);
}

TEST(CommandLine, UsageErrorsExitWithTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-j", "stray"},
      {"-x"},
      {"--period"},
      {"-j", "--", "x"},
      {"--limit", "-5"},
      {"--limit=-1"},
      {"--limit", "0x10"},
      {"--limit", "+7"},
      {"--limit", ""},
      {"--limit", "4294967296"},
      {"--percentage", "1e2"},
      {"--percentage", "1.5"},
      {"--threshold", "4294967296"},
      {"--id", "-5"},
      {"--id", "1.5"},
      {"--id", "9223372036854775808"},
      {"--id", "5", "--id", "6"},
      {"--json=false"},
      {"--server_id", "--json"},
      {"-jf", "-5"},
      {"-r", "-j"},
      {"--from", "2024", "-5"},
      {"-j", "-5"},
      {"--all-servers=false"},
      {"--all-servers", "--id", "5"},
      {"-r", "res1", "--all-servers"},
      {"--all-servers", "--server-id", "web1"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{"tessaro-statistics"};
    argv.insert(argv.end(), args.begin(), args.end());
    ParseOutcome o = parse_arguments(argv);
    const std::string shown = testing::PrintToString(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(o)) << shown;
    const auto& e = std::get<ParseExit>(o);
    EXPECT_EQ(e.code, 2) << shown;
    EXPECT_TRUE(e.out.empty()) << shown;
    EXPECT_NE(e.err.find("Run with --help for more information."), std::string::npos) << shown;
  }
}

TEST(CommandLine, WatchGoesWithTheTableAndAWindowThatFollows) {
  const Cli c = parsed({"--watch", "--interval", "5", "--count", "3", "--period", "1h"});
  EXPECT_TRUE(c.watch);
  EXPECT_EQ(c.interval, 5u);
  EXPECT_EQ(c.count, 3u);
  EXPECT_FALSE(parsed({}).watch);
  EXPECT_EQ(parsed({}).interval, 2u);
  EXPECT_EQ(parsed({"--watch", "--format", "table"}).output_format(), OutputFormat::Table);
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--watch", "--json"}, "--watch shows a live table and cannot be used with --format json (--json)"},
      {{"--watch", "--format", "prometheus"}, "--watch shows a live table and cannot be used with --format prometheus"},
      {{"--watch", "--from", "2024-03-01"}, "--watch follows the newest minute: --period sets its window"},
      {{"--watch", "--to", "2024-03-01"}, "--watch follows the newest minute: --period sets its window"},
      {{"--watch", "--count", "0"}, "--count: a live view shows at least 1 frame"},
      {{"--watch", "--interval", "0"}, "--interval: '0' is not from 1 to 86400 seconds"},
      {{"--watch", "--interval", "86401"}, "--interval: '86401' is not from 1 to 86400 seconds"},
      {{"--interval", "3"}, "--interval and --count are options of --watch"},
      {{"--count", "3"}, "--interval and --count are options of --watch"},
      {{"--watch", "--all-servers"}, "--watch shows one server: it cannot be used with --all-servers"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv{"tessaro-statistics"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const auto e = std::get<ParseExit>(parse_arguments(argv));
    EXPECT_EQ(e.code, 2) << k.error;
    EXPECT_TRUE(e.err.starts_with(k.error)) << e.err;
  }
}

TEST(CommandLine, AllServersIsOneAccountNorOneServer) {
  EXPECT_FALSE(parsed({}).all_servers);
  EXPECT_TRUE(parsed({"--all-servers", "--limit", "3", "--by-fault", "any"}).all_servers);
  EXPECT_EQ(std::get<ParseExit>(parse({"--all-servers", "--server_id", "a"})).err,
            "--all-servers cannot be used with --server_id\nRun with --help for more information.\n");
  EXPECT_EQ(std::get<ParseExit>(parse({"--id", "7", "--all-servers"})).err,
            "--all-servers cannot be used with --id\nRun with --help for more information.\n");
}

TEST(CommandLine, DashWordErrorsNameTheOption) {
  // The scan stops at --id because the word after it starts with a dash, so the message names the
  // option.
  auto e = std::get<ParseExit>(parse({"--id", "-5"}));
  EXPECT_NE(e.err.find("--id"), std::string::npos) << e.err;
  // Here 2024 satisfies --from, and -5 is then refused as a stray number, so the message names the
  // word itself.
  e = std::get<ParseExit>(parse({"--from", "2024", "-5"}));
  EXPECT_NE(e.err.find("-5"), std::string::npos) << e.err;
}

TEST(CommandLine, VersionGoesToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    auto e = std::get<ParseExit>(parse({flag}));
    EXPECT_EQ(e.code, 0);
    // The whole text is compared, so a change of kVersion has to be made here too.
    EXPECT_EQ(e.out, "tessaro-statistics 3.0.0\n");
    EXPECT_EQ(e.err, "");
  }
}

TEST(CommandLine, HelpListsOptionsInOrderWithValueNamesAndDefaults) {
  auto e = std::get<ParseExit>(parse({"-h"}));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(std::get<ParseExit>(parse({"--help"})).out, e.out);
  const std::string& help = e.out;
  EXPECT_NE(help.find("CLI utility that provides historical information about resource usage"), std::string::npos);
  EXPECT_NE(help.find("tessaro-statistics"), std::string::npos);
  // Each option's names, value name (with its default) and help text, in declaration order.
  const std::vector<std::vector<std::string>> rows = {
      {"-j,--json", "return data in JSON format"},
      {"--by-usage", "BY_USAGE", "show QEXs with usage within percentage of limit"},
      {"--percentage", "PERCENTAGE=90", "percentage for --by-usage (0-100)"},
      {"--by-fault", "BY_FAULT", "show only accounts with faults for given limit"},
      {"--threshold", "THRESHOLD=1", "minimum faults for --by-fault"},
      {"--server_id", "SERVER_ID", "server ID"},
      {"-f,--from", "FROM", "from date (YYYY-MM-DD [HH:MM])"},
      {"-t,--to", "TO", "to date (YYYY-MM-DD [HH:MM])"},
      {"--period", "PERIOD", "time period (5m, 4h, 2d, today, yesterday)"},
      {"--limit", "LIMIT", "limit number of results (0=unlimited)"},
      {"--show", "SHOW=", "all", "columns to show (cpu, io, iops, ep, nproc, pmem, vmem, mysql, all)"},
      {"-o,--order-by", "ORDER_BY", "order results by field"},
      {"--id", "ID", "get detailed statistics for given QEX id"},
      {"--time-unit", "TIME_UNIT=1m", "grouping time unit (e.g. 60, 1h, 30m)"},
      {"-r,--for-reseller", "FOR_RESELLER", "show stats for given reseller"},
      {"--all-servers",
       "every server of the database: a table of servers and the heaviest accounts across them (root)"},
      {"--watch", "a live table that follows the collector minute by minute"},
      {"--interval", "SECONDS=2", "seconds between looks for a new minute with --watch (1 to 86400)"},
      {"--count", "COUNT", "with --watch: stop after this many frames"},
  };
  std::size_t pos = help.find("--version");
  ASSERT_NE(pos, std::string::npos);
  for (const auto& row : rows) {
    for (const std::string& part : row) {
      const std::size_t at = help.find(part, pos);
      ASSERT_NE(at, std::string::npos) << part << "\n" << help;
      pos = at + part.size();
    }
  }
  EXPECT_EQ(help.find("--server-id"), std::string::npos) << help;
}

TEST(CommandLine, ProcessEntryExitsForHelpAndUsageErrors) {
  // Builds a C-style argv with a closing null that argc does not count. The words are taken by
  // value because the pointers need writable text that lives through the call.
  auto call = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(words.size()), argv.data());
  };
  // parse_command_line ends the process on this path, so the call runs in a child process. The
  // last argument is a pattern that the child's standard error must match.
  EXPECT_EXIT(call({"tessaro-statistics", "--bogus"}), testing::ExitedWithCode(2), "--bogus");
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "w", stdout);  // keep the help text out of the test log
        call({"tessaro-statistics", "--help"});
      },
      testing::ExitedWithCode(0), "");
  // A valid line returns normally, so it can be called in the test process itself.
  EXPECT_EQ(call({"tessaro-statistics", "-j", "--limit", "3"}).limit, 3U);
}

TEST(FieldChoice, AcceptsAnyCaseOfAListedValue) {
  const struct {
    const char* value;
    std::span<const std::string_view> list;
  } cases[] = {
      {"CPU_Faults", ORDER_FIELDS}, {"any_faults", ORDER_FIELDS}, {"vmem_faults", ORDER_FIELDS}, {"any", FAULT_FIELDS},
      {"VMem", FAULT_FIELDS},       {"MYSQL_CPU", USAGE_FIELDS},  {"mysql_io", USAGE_FIELDS},
  };
  // The accepted lists are lower case, so mixed-case values pass only because the value is lowered
  // before comparison.
  for (const auto& c : cases) EXPECT_TRUE(validate_field_choice(c.value, "--x", c.list)) << c.value;
}

TEST(FieldChoice, RejectionNamesValueAsTypedOptionAndWholeList) {
  // The full message is compared, which also pins the order of the list: any first, then the
  // resources by choice_rank.
  EXPECT_EQ(validate_field_choice("foo", "--by-fault", FAULT_FIELDS).error(),
            "\"foo\" is an invalid --by-fault; must be one of: "
            "any, cpu, io, iops, ep, nproc, pmem, vmem");
  // This list starts with any_faults, puts each mysql_ name right after its resource, and ends
  // with the fault fields.
  EXPECT_EQ(validate_field_choice("mysql_disk", "--order-by", ORDER_FIELDS).error(),
            "\"mysql_disk\" is an invalid --order-by; must be one of: any_faults, cpu, mysql_cpu, "
            "io, mysql_io, iops, ep, nproc, pmem, vmem, cpu_faults, io_faults, iops_faults, "
            "ep_faults, nproc_faults, pmem_faults, vmem_faults");
  EXPECT_EQ(validate_field_choice("Mem", "--by-usage", USAGE_FIELDS).error(),
            "\"Mem\" is an invalid --by-usage; must be one of: "
            "cpu, mysql_cpu, io, mysql_io, iops, ep, nproc, pmem, vmem");
  // Spaces are not trimmed, "any" belongs to the fault lists only, and neither a non-ASCII letter
  // nor an invalid byte may match or break the check.
  for (const char* bad : {"", " cpu", "cpu ", "any", "C\xC3\x9C", "\xFF"}) {
    auto r = validate_field_choice(bad, "--by-usage", USAGE_FIELDS);
    ASSERT_FALSE(r) << bad;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the value as typed.
    EXPECT_EQ(r.error().rfind(std::string("\"") + bad + "\" is an invalid --by-usage", 0), 0U);
  }
}

}  // namespace
}  // namespace tessaro::cli
