// The output formats, one row each with everything that tells them apart: the word that names
// it, the reports it writes, what the run gathers for it, how a failed run ends, and its writer.
// A format is one row here and one writer folder under report/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/name_list.h"
#include "report/check/check_report.h"
#include "report/fleet.h"
#include "report/report.h"

namespace tessaro::cli {

class TimeContext;

/// How the report is written.
enum class OutputFormat { Table, Json, Csv, Tsv, Svg, Prometheus, Check };
/// When the table is coloured: on a terminal (unless NO_COLOR is set), always, or never.
enum class ColorChoice { Auto, Always, Never };

/// What a writer is told besides the report: the command line's presentation choices and the
/// run's clock, whose zone gives the local times.
struct WriteContext {
  ColorChoice color = ColorChoice::Auto;
  std::uint32_t near_limit_percent = 90;  // --percentage: the table marks shares at or above it
  const TimeContext& clock;
  std::optional<std::uint32_t> width{};       // --width: the table's width wherever it goes
  const report::CheckRules* check = nullptr;  // the statuses' rules, for the check
  report::OutputSink* sink = nullptr;         // where a long text may go in parts as it is written
};

/// The report in its format, ending in its line break (JSON: without one), and the exit status
/// the run ends with once it is out.
struct Written {
  std::string text;
  int status = 0;
};
using Writer = Written (*)(const report::Report&, const WriteContext&);
/// The fleet report (--all-servers): its text.
using FleetWriter = std::string (*)(const report::FleetReport&, const WriteContext&);

/// How a run that fails (or is refused) ends: a document on standard output with exit status 0,
/// as the panels expect; one line on standard error with exit status 1; or a monitoring plugin's
/// UNKNOWN status line with the cause on standard output and exit status 3 (usage errors too).
enum class FailureEnding { Document, ErrorLine, StatusLine };

/// The bucket width of a history of [from, to) that names none (--time-unit), where a format has
/// its own.
using NaturalWidth = std::int64_t (*)(std::int64_t from, std::int64_t to);

/// What the run gathers for a format beyond the records.
struct Gathered {
  bool data_span = false;      // where the window's data begin and end (the table's note)
  bool brell_status = false;   // brell's current status
  bool account_name = false;   // a history's user name (the chart's title, the rows of CSV and TSV)
  bool fault_times = false;    // a summary's first and last fault of each account shown
  bool newest_sample = false;  // the server's newest sampling instant (a stopped collector shows)
};

struct OutputFormatRow {
  OutputFormat format;
  std::string_view word;       // --format WORD
  std::string_view help_note;  // after the word in --help
  bool summary;                // writes a summary of accounts
  bool history;                // writes one account's history
  std::string_view writes;     // what it writes, for the error when asked for the other kind
  std::string_view flag;       // the option that means this format ("-j,--json"), or none
  std::string_view flag_help;
  Gathered needs;
  FailureEnding failure;
  Writer write;
  FleetWriter write_fleet;               // the servers of a central database and their heaviest accounts; null: none
  report::Rules rules;                   // the panels' contract, or what the data say (report/records.h)
  bool watchable = false;                // may be watched (--watch): a live view of its text, refreshed as minutes land
  NaturalWidth natural_width = nullptr;  // the run's rule (--time-unit's default) without one

  constexpr bool fleet() const { return write_fleet != nullptr; }
};

// The writers, in cli/presentation.cpp: each hands the report to its folder's writer.
Written write_table(const report::Report& report, const WriteContext& context);
Written write_json(const report::Report& report, const WriteContext& context);
Written write_csv(const report::Report& report, const WriteContext& context);
Written write_tsv(const report::Report& report, const WriteContext& context);
Written write_svg(const report::Report& report, const WriteContext& context);
Written write_prometheus(const report::Report& report, const WriteContext& context);
Written write_check(const report::Report& report, const WriteContext& context);
std::int64_t chart_width(std::int64_t from, std::int64_t to);
std::string write_fleet_table(const report::FleetReport& report, const WriteContext& context);
std::string write_fleet_json(const report::FleetReport& report, const WriteContext& context);
std::string write_fleet_csv(const report::FleetReport& report, const WriteContext& context);
std::string write_fleet_tsv(const report::FleetReport& report, const WriteContext& context);
std::string write_fleet_prometheus(const report::FleetReport& report, const WriteContext& context);

/// CSV and TSV, which differ in their word and writers alone: both reports, the account's name
/// for a history's rows, a failure on standard error, the people rules.
constexpr OutputFormatRow delimited_row(OutputFormat format, std::string_view word, Writer write,
                                        FleetWriter write_fleet) {
  constexpr Gathered kNeeds{.account_name = true, .fault_times = true};
  return {format,
          word,
          "",
          true,
          true,
          "",
          "",
          "",
          kNeeds,
          FailureEnding::ErrorLine,
          write,
          write_fleet,
          report::Rules::People};
}

/// Indexed by OutputFormat, in the order help and error messages list them; the first row is the
/// format of a command line that names none.
inline constexpr std::array<OutputFormatRow, 7> kOutputFormats{{
    {OutputFormat::Table,
     "table",
     " (without --json)",
     true,
     true,
     "",
     "",
     "",
     {.data_span = true, .brell_status = true, .fault_times = true},
     FailureEnding::ErrorLine,
     write_table,
     write_fleet_table,
     report::Rules::People,
     true},
    {OutputFormat::Json,
     "json",
     "",
     true,
     true,
     "",
     "-j,--json",
     "return data in JSON format",
     {.brell_status = true},
     FailureEnding::Document,
     write_json,
     write_fleet_json,
     report::Rules::Contract},
    delimited_row(OutputFormat::Csv, "csv", write_csv, write_fleet_csv),
    delimited_row(OutputFormat::Tsv, "tsv", write_tsv, write_fleet_tsv),
    {OutputFormat::Svg,
     "svg",
     " (a chart of one account's history, with --id)",
     false,
     true,
     "draws the history of one account",
     "",
     "",
     {.account_name = true},
     FailureEnding::ErrorLine,
     write_svg,
     nullptr,
     report::Rules::People,
     false,
     chart_width},
    {OutputFormat::Prometheus,
     "prometheus",
     " (a summary as Prometheus text)",
     true,
     false,
     "writes a summary of accounts",
     "",
     "",
     {.newest_sample = true},
     FailureEnding::ErrorLine,
     write_prometheus,
     write_fleet_prometheus,
     report::Rules::People},
    {OutputFormat::Check,
     "check",
     " (a monitoring plugin's status line, as --check)",
     true,
     false,
     "checks a summary of accounts",
     "--check",
     "a monitoring plugin's status line and exit status (OK 0, WARNING 1, CRITICAL 2, UNKNOWN 3)",
     {.newest_sample = true},
     FailureEnding::StatusLine,
     write_check,
     nullptr,
     report::Rules::People},
}};

/// The option of the panels' format.
inline constexpr std::string_view kJsonFlag = "-j,--json";

namespace detail {
constexpr bool formats_indexed_by_enum() {
  std::size_t json_flags = 0;
  for (std::size_t i = 0; i < kOutputFormats.size(); ++i) {
    const OutputFormatRow& row = kOutputFormats[i];
    if (static_cast<std::size_t>(row.format) != i || row.word.empty() || !(row.summary || row.history)) return false;
    if ((row.summary && row.history) != row.writes.empty()) return false;  // a scope error needs its text
    if (row.flag.empty() != row.flag_help.empty()) return false;
    if (row.flag == kJsonFlag) ++json_flags;
  }
  return json_flags == 1;
}
static_assert(formats_indexed_by_enum(),
              "kOutputFormats holds one row per OutputFormat in the enum's order, one of them what --json means");
}  // namespace detail

constexpr const OutputFormatRow& format_row(OutputFormat format) {
  return kOutputFormats[static_cast<std::size_t>(format)];
}

/// What --json means.
constexpr OutputFormat json_flag_format() {
  for (const OutputFormatRow& row : kOutputFormats)
    if (row.flag == kJsonFlag) return row.format;
  return kOutputFormats[0].format;
}

/// The run's format: the one a format's own option (--json, --check) names, else --format's, else
/// the first row's.
constexpr OutputFormat chosen_format(std::optional<OutputFormat> flagged, std::optional<OutputFormat> format) {
  return flagged ? *flagged : format.value_or(kOutputFormats[0].format);
}

/// The option's long name as the command line spells it ("--json" of "-j,--json").
constexpr std::string_view long_flag(const OutputFormatRow& row) {
  const std::size_t comma = row.flag.rfind(',');
  return comma == std::string_view::npos ? row.flag : row.flag.substr(comma + 1);
}

/// The format a word names, in any letter case (as the other choice words).
constexpr std::optional<OutputFormat> format_named(std::string_view word) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != b[i]) return false;
    }
    return true;
  };
  for (const OutputFormatRow& row : kOutputFormats)
    if (same(word, row.word)) return row.format;
  return std::nullopt;
}

namespace detail {
inline constexpr auto kFormatWordList = core::make_name_list<[](auto add) {
  for (std::size_t i = 0; i < kOutputFormats.size(); ++i) add(i == 0 ? "" : ", ", kOutputFormats[i].word);
}>();
inline constexpr auto kFormatHelpList = core::make_name_list<[](auto add) {
  add("report format: ");
  for (std::size_t i = 0; i < kOutputFormats.size(); ++i) {
    const std::string_view separator = i == 0 ? "" : i + 1 == kOutputFormats.size() ? " or " : ", ";
    add(separator, kOutputFormats[i].word, kOutputFormats[i].help_note);
  }
}>();
inline constexpr auto kWatchableWordList = core::make_name_list<[](auto add) {
  bool first = true;
  for (const OutputFormatRow& row : kOutputFormats) {
    if (!row.watchable) continue;
    add(first ? "" : ", ", row.word);
    first = false;
  }
}>();
}  // namespace detail

/// "table": the words of the formats that --watch can show.
inline constexpr std::string_view kWatchableWords = detail::kWatchableWordList.joined();

/// "table, json, csv, ...": the words of --format as error messages list them.
inline constexpr std::string_view kFormatWords = detail::kFormatWordList.joined();
/// The help text of --format.
inline constexpr std::string_view kFormatHelp = detail::kFormatHelpList.joined();

/// The report a scope asks for, as the formats' rows tell them apart.
enum class ScopeKind { Summary, History, Fleet };

/// The usage error of a format asked for a report it does not write, or nothing. `privileged`:
/// the caller is root on the host, who chose the scope (everyone else gets their own history).
std::optional<std::string> format_scope_error(const OutputFormatRow& format, ScopeKind scope, bool privileged);

}  // namespace tessaro::cli
