// The run driver. Each step calls into the subsystem that owns it; the order of the steps and the
// exit behaviour live here, the steps themselves in cli/report_steps, who may see what in
// cli/access, the assembly steps in cli/assembly, the records and their writers in report/.
#include "cli/run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "cli/check.h"
#include "cli/cursor.h"
#include "cli/fleet.h"
#include "cli/output.h"
#include "cli/report_steps.h"
#include "cli/streak.h"
#include "cli/time_forms.h"
#include "cli/time_range.h"
#include "cli/watch.h"
#include "core/identity.h"
#include "plugins/brell_status.h"
#include "report/check/check_report.h"
#include "report/json/json_report.h"
#include "report/safe_text.h"

namespace tessaro::cli {
namespace {

using core::RunError;

// A fleet report (--all-servers): every server of the database and the heaviest accounts across
// them, this host's accounts named.
core::RunResult<RunOutcome> fleet_report(const Cli& cli, const ReportRequest& request, ReportSource& source,
                                         const TimeRange& range, const TimeContext& clock, Warnings* warnings) {
  const FleetRun each{source.db,
                      *request.format,
                      {cli.color, cli.percentage, clock, cli.width},
                      clock.now(),
                      request.config.server_id,
                      request.config.db_type,
                      request.accounts,
                      static_cast<double>(cli.percentage) / 100.0,
                      warnings};
  auto written = fleet_output(request.shape, range, each);
  if (!written) return std::unexpected(written.error());
  return std::move(*written);
}

// The streak asked for, its rule's defaults for the check, and the scope it needs.
struct StreakAndCheck {
  std::optional<StreakAsk> streak;
  report::CheckRules check;
};
core::RunResult<std::variant<StreakAndCheck, Misuse>> streak_and_check(const Cli& cli, const ReportRequest& request) {
  auto streak = parse_streak(cli.streak);
  if (!streak) return std::unexpected(streak.error());
  const bool usage = request.shape.filters.usage.has_value();
  auto check = check_rules(cli, *streak ? std::optional((*streak)->at_least) : std::nullopt, usage);
  if (!check) return std::unexpected(check.error());
  if (*streak) {
    if (auto wrong =
            streak_scope_error(std::holds_alternative<SingleAccount>(request.scope), request.caller.privileged()))
      return Misuse{std::move(*wrong)};
  }
  return StreakAndCheck{*streak, *check};
}

}  // namespace

core::RunResult<RunOutcome> run(const Cli& cli, const db::Evaluation& how, Warnings* warnings,
                                report::OutputSink* sink) {
  const TimeContext clock;
  const std::int64_t now = clock.now();

  auto asked = request_report(cli, now, warnings);
  if (!asked) return std::unexpected(asked.error());
  if (auto* refusal = std::get_if<Refusal>(&*asked)) return std::move(*refusal);
  if (auto* misuse = std::get_if<Misuse>(&*asked)) return std::move(*misuse);
  const ReportRequest& request = std::get<ReportRequest>(*asked);
  auto extra = streak_and_check(cli, request);
  if (!extra) return std::unexpected(extra.error());
  if (auto* misuse = std::get_if<Misuse>(&*extra)) return std::move(*misuse);
  const auto& [streak, check] = std::get<StreakAndCheck>(*extra);
  // With a cursor file, locked and read before the database is opened.
  auto cursor = CursorRun::begin(cli);
  if (!cursor) return std::unexpected(cursor.error());
  // The window of the options is checked before the database is opened; a cursor's window is
  // where the data end. The formats people read also take ISO 8601, offsets and @EPOCH, and say
  // why a local time that a clock change skips or repeats is refused.
  const bool people = request.format->rules == report::Rules::People;
  auto range = *cursor ? core::RunResult<TimeRange>(TimeRange{})
                       : build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock,
                                          people ? people_datetime : nullptr);
  if (!range) return std::unexpected(range.error());

  auto opened = open_source(request, cli.server_id, now);
  if (!opened) return std::unexpected(opened.error());
  if (auto* refusal = std::get_if<Refusal>(&*opened)) return std::move(*refusal);
  ReportSource& source = std::get<ReportSource>(*opened);
  if (*cursor) range = (*cursor)->window(source.db, source.server_id, clock);
  if (!range) return std::unexpected(range.error());
  if (std::holds_alternative<AllServers>(request.scope))
    return fleet_report(cli, request, source, *range, clock, warnings);

  // A streak reads the last N buckets of the window.
  std::optional<report::StreakRule> rule;
  if (streak) {
    const auto width = streak_width(request.unit);
    if (!width) return std::unexpected(width.error());
    auto r = streak_rule(*streak, *width, *range, request.shape.filters.usage.has_value());
    if (!r) return std::unexpected(r.error());
    rule = *r;
  }
  Selection sel =
      select_window(request, request.scope, source.server_id, rule ? TimeRange{rule->from, range->to} : *range);
  if (rule) {
    sel.width = rule->width;
    sel.streak = rule;
  }
  auto readings = read_usage(source.db, request.shape, sel, evaluation_of(request, how));
  if (!readings) return std::unexpected(readings.error());
  AccountNames names;
  const Answers answers = Answers::system(request, names, warnings);
  const OutputFormatRow& format = *request.format;
  int status = 0;
  const ReportWriter write = [&](const report::Report& report) {
    Written w = format.write(report, {cli.color, cli.percentage, clock, cli.width, &check, sink});
    status = w.status;
    return std::move(w.text);
  };
  std::optional<CursorState> next;
  Context ctx{format, clock, source.db, request.config.db_type, request.accounts, request.caller, answers, write};
  ctx.how = evaluation_of(request, how);
  ctx.cursor = cursor->has_value() ? &**cursor : nullptr;
  ctx.next = &next;
  std::string text = report_text(std::move(*readings), request.shape, sel, ctx);
  return Finished{{std::move(text), status}, std::move(*cursor), std::move(next)};
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Why an allocation failed, as far as the process can tell: its address-space limit, if any.
RunError out_of_memory() {
  struct rlimit limit {};
  std::string cause = "an allocation failed";
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    cause += fmt::format(" within the address space of {} MiB this process may use (ulimit -v)", limit.rlim_cur >> 20);
  return RunError::with_context("Out of memory", std::move(cause));
}

// The parts of a long text that its writer hands over as it goes, written to standard output at
// once; the first failure is kept and the rest is not tried.
class StdoutSink final : public report::OutputSink {
 public:
  void write(std::string_view part) override {
    if (written_) written_ = write_all(STDOUT_FILENO, part);
  }
  const std::expected<void, int>& written() const { return written_; }

 private:
  std::expected<void, int> written_;
};

// Once a report is out in full, its cursor file takes the window's end: a run that fails or is
// killed before this point reports the same minutes again next time, never skips one.
int save_cursor(const Finished& done, int status, int failed) {
  if (!done.cursor || !done.next) return status;
  const auto saved = done.cursor->save(*done.next);
  if (saved) return status;
  const core::RunError& e = saved.error();
  (void)write_all(STDERR_FILENO, "tessaro-statistics: " + e.message + (e.cause ? ": " + *e.cause : ""), true);
  return failed;
}

// The rest of a report after what its writer handed to the sink, then the cursor; its status once
// all is out, else `failed` (a check's output that could not be written is UNKNOWN).
int report_out(const Finished& done, const StdoutSink& sink, bool line_feed, int failed) {
  auto written = sink.written();
  if (written) written = write_all(STDOUT_FILENO, done.written.text, line_feed);
  if (!written) {
    (void)status_after_write(written, 0);  // says why on standard error
    return failed;
  }
  return save_cursor(done, done.written.status, failed);
}

// A JSON run always ends in a document on standard output and exit status 0.
int json_ending(const core::RunResult<RunOutcome>& result, const StdoutSink& sink) {
  std::string text;
  if (!result) {
    text = report::plain_document(result.error().message, now_seconds(),
                                  plugins::detect_brell_status(core::is_privileged()));
  } else if (const auto* refusal = std::get_if<Refusal>(&*result)) {
    text =
        report::plain_document(refusal->text, refusal->timestamp, plugins::detect_brell_status(core::is_privileged()));
  } else {
    // A report is written from where it lies: a copy of a long history would double the peak.
    return report_out(std::get<Finished>(*result), sink, true, kExitReportFailed);
  }
  // The document goes out in one call where the descriptor allows; a closed reader ends the
  // process through SIGPIPE, any other failure is reported and ends with a failed status.
  return status_after_write(write_all(STDOUT_FILENO, text, true), 0);
}

// A cause from a server or a file may span lines or hold control characters: the line on
// standard error holds each run of them as one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (!control) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The report on standard output, or one line on standard error and status 1: the message the
// document would carry, then what caused it.
int report_ending(const core::RunResult<RunOutcome>& result, const StdoutSink& sink) {
  std::string message;
  if (!result) {
    message = result.error().message;
    if (result.error().cause && !result.error().cause->empty()) message += ": " + one_line(*result.error().cause);
  } else if (const auto* refusal = std::get_if<Refusal>(&*result)) {
    message = refusal->text;
  } else {
    return report_out(std::get<Finished>(*result), sink, false, kExitReportFailed);
  }
  (void)write_all(STDERR_FILENO, "tessaro-statistics: " + report::terminal_text(message), true);
  return kExitReportFailed;
}

// The report's status line, or UNKNOWN with the failure and its cause (exit status 3), both on
// standard output as a monitoring system reads them. A helper that failed leaves the statuses
// unjudged (names, MySQL limits): UNKNOWN with the first such failure, and the cursor stays.
int status_line_ending(const core::RunResult<RunOutcome>& result, const StdoutSink& sink, const Warnings& warnings) {
  constexpr int kUnknown = static_cast<int>(report::CheckStatus::Unknown);
  std::string line;
  if (!result) {
    line = report::unknown_line(result.error().message, result.error().cause);
  } else if (const auto* refusal = std::get_if<Refusal>(&*result)) {
    line = report::unknown_line(refusal->text);
  } else if (!warnings.lines().empty()) {
    std::string_view first = warnings.lines().front();
    if (first.starts_with("warning: ")) first.remove_prefix(9);
    line = report::unknown_line(first);
  } else {
    return report_out(std::get<Finished>(*result), sink, false, kUnknown);
  }
  (void)status_after_write(write_all(STDOUT_FILENO, line), kUnknown);  // a line that cannot go out is UNKNOWN too
  return kUnknown;
}

}  // namespace

int process_main(int argc, char** argv, const db::Evaluation& how) {
  std::signal(SIGPIPE, SIG_DFL);
  const Cli cli = parse_command_line(argc, argv);
  const OutputFormatRow& format = format_row(cli.output_format());
  // A document is written whole; the other formats' writers may hand a long text over in parts.
  StdoutSink sink;
  report::OutputSink* parts = format.failure == FailureEnding::Document ? nullptr : &sink;
  core::RunResult<RunOutcome> result = std::unexpected(RunError::plain("Internal error"));
  Warnings warnings;
  try {
    result = cli.watch ? watch(cli, how) : run(cli, how, &warnings, parts);
  } catch (const std::bad_alloc&) {
    // Everything the run held is given back by now. A document's reader sees only the message,
    // so its standard error gets the line the other formats end with: a panel that shows only
    // the document still leaves its log the reason.
    result = std::unexpected(out_of_memory());
    if (format.failure == FailureEnding::Document)
      (void)write_all(STDERR_FILENO, "tessaro-statistics: " + result.error().message + ": " + *result.error().cause,
                      true);
  } catch (const std::exception&) {
    // Nothing else below the driver throws by design.
  }
  if (const auto* misuse = result ? std::get_if<Misuse>(&*result) : nullptr) {
    const ParseExit usage = usage_ending(format.format, usage_error(report::terminal_text(misuse->text)));
    (void)write_all(STDOUT_FILENO, usage.out);
    (void)write_all(STDERR_FILENO, usage.err);
    return usage.code;
  }
  // The formats people read and the check say on standard error, a line each, which helper
  // failed and what the report shows instead (outside text escaped); the document shows none.
  if (format.failure != FailureEnding::Document) {
    for (const std::string& line : warnings.lines())
      (void)write_all(STDERR_FILENO, "tessaro-statistics: " + report::terminal_text(line) + "\n");
  }
  switch (format.failure) {
    case FailureEnding::Document: return json_ending(result, sink);
    case FailureEnding::StatusLine: return status_line_ending(result, sink, warnings);
    case FailureEnding::ErrorLine: break;
  }
  return report_ending(result, sink);
}

}  // namespace tessaro::cli
