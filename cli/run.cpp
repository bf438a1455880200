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

#include "cli/fleet.h"
#include "cli/output.h"
#include "cli/report_steps.h"
#include "cli/time_forms.h"
#include "cli/time_range.h"
#include "cli/watch.h"
#include "core/identity.h"
#include "plugins/brell_status.h"
#include "report/json/json_report.h"
#include "report/safe_text.h"

namespace tessaro::cli {
namespace {

// A fleet report (--all-servers): every server of the database and the heaviest accounts across
// them, this host's accounts named.
core::RunResult<RunOutcome> fleet_report(const Cli& cli, const ReportRequest& request, ReportSource& source,
                                         const TimeRange& range, const TimeContext& clock) {
  const FleetRun each{source.db,
                      *request.format,
                      {cli.color, cli.percentage, clock, cli.width},
                      clock.now(),
                      request.config.server_id,
                      request.config.db_type,
                      request.accounts,
                      static_cast<double>(cli.percentage) / 100.0};
  auto written = fleet_output(request.shape, range, each);
  if (!written) return std::unexpected(written.error());
  return std::move(*written);
}

}  // namespace

core::RunResult<RunOutcome> run(const Cli& cli, const db::Evaluation& how, Warnings* warnings) {
  const TimeContext clock;
  const std::int64_t now = clock.now();

  auto asked = request_report(cli, now, warnings);
  if (!asked) return std::unexpected(asked.error());
  if (auto* refusal = std::get_if<Refusal>(&*asked)) return std::move(*refusal);
  if (auto* misuse = std::get_if<Misuse>(&*asked)) return std::move(*misuse);
  const ReportRequest& request = std::get<ReportRequest>(*asked);

  // The formats people read also take ISO 8601, offsets and @EPOCH, and say why a local time
  // that a clock change skips or repeats is refused.
  const bool people = request.format->rules == report::Rules::People;
  const auto range = build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock,
                                      people ? people_datetime : nullptr);
  if (!range) return std::unexpected(range.error());

  auto opened = open_source(request, cli.server_id, now);
  if (!opened) return std::unexpected(opened.error());
  if (auto* refusal = std::get_if<Refusal>(&*opened)) return std::move(*refusal);
  ReportSource& source = std::get<ReportSource>(*opened);
  if (std::holds_alternative<AllServers>(request.scope)) return fleet_report(cli, request, source, *range, clock);

  const Selection sel = select_window(request, request.scope, source.server_id, *range);
  auto readings = read_usage(source.db, request.shape, sel, evaluation_of(request, how));
  if (!readings) return std::unexpected(readings.error());
  AccountNames names;
  const Answers answers = Answers::system(request, names, warnings);
  const OutputFormatRow& format = *request.format;
  const ReportWriter write = [&](const report::Report& report) {
    return format.write(report, {cli.color, cli.percentage, clock, cli.width});
  };
  Context ctx{format, clock, source.db, request.config.db_type, request.accounts, request.caller, answers, write};
  ctx.how = evaluation_of(request, how);
  return report_text(std::move(*readings), request.shape, sel, ctx);
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Why an allocation failed, as far as the process can tell: its address-space limit, if any.
core::RunError out_of_memory() {
  struct rlimit limit {};
  std::string cause = "an allocation failed";
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    cause += fmt::format(" within the address space of {} MiB this process may use (ulimit -v)", limit.rlim_cur >> 20);
  return core::RunError::with_context("Out of memory", std::move(cause));
}

// A JSON run always ends in a document on standard output and exit status 0.
int json_ending(const core::RunResult<RunOutcome>& result) {
  std::string text;
  if (!result) {
    text = report::plain_document(result.error().message, now_seconds(),
                                  plugins::detect_brell_status(core::is_privileged()));
  } else if (const auto* refusal = std::get_if<Refusal>(&*result)) {
    text =
        report::plain_document(refusal->text, refusal->timestamp, plugins::detect_brell_status(core::is_privileged()));
  }
  // A report is written from where it lies: a copy of a long history would double the peak.
  const std::string& document = result && text.empty() ? std::get<std::string>(*result) : text;
  // The document goes out in one call where the descriptor allows; a closed reader ends the
  // process through SIGPIPE, any other failure is reported and ends with a failed status.
  return status_after_write(write_all(STDOUT_FILENO, document, true), 0);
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
// document would carry, then what caused it; the run's warnings before either, a line each.
// Outside text in them reaches the terminal escaped.
int report_ending(const core::RunResult<RunOutcome>& result, const Warnings& warnings) {
  for (const std::string& line : warnings.lines())
    (void)write_all(STDERR_FILENO, "tessaro-statistics: " + report::terminal_text(line) + "\n");
  std::string message;
  if (!result) {
    message = result.error().message;
    if (result.error().cause && !result.error().cause->empty()) message += ": " + one_line(*result.error().cause);
  } else if (const auto* refusal = std::get_if<Refusal>(&*result)) {
    message = refusal->text;
  } else {
    return status_after_write(write_all(STDOUT_FILENO, std::get<std::string>(*result)), 0);
  }
  (void)write_all(STDERR_FILENO, "tessaro-statistics: " + report::terminal_text(message), true);
  return kExitReportFailed;
}

}  // namespace

int process_main(int argc, char** argv, const db::Evaluation& how) {
  std::signal(SIGPIPE, SIG_DFL);
  const Cli cli = parse_command_line(argc, argv);
  core::RunResult<RunOutcome> result = std::unexpected(core::RunError::plain("Internal error"));
  Warnings warnings;
  try {
    result = cli.watch ? watch(cli, how) : run(cli, how, &warnings);
  } catch (const std::bad_alloc&) {
    // Everything the run held is given back by now. A document's reader sees only the message,
    // so its standard error gets the line the other formats end with: a panel that shows only
    // the document still leaves its log the reason.
    result = std::unexpected(out_of_memory());
    if (format_row(cli.output_format()).failure == FailureEnding::Document)
      (void)write_all(STDERR_FILENO, "tessaro-statistics: " + result.error().message + ": " + *result.error().cause,
                      true);
  } catch (const std::exception&) {
    // Nothing else below the driver throws by design.
  }
  if (const auto* misuse = result ? std::get_if<Misuse>(&*result) : nullptr) {
    const ParseExit usage = usage_error(report::terminal_text(misuse->text));
    (void)write_all(STDERR_FILENO, usage.err);
    return usage.code;
  }
  switch (format_row(cli.output_format()).failure) {
    case FailureEnding::Document: return json_ending(result);
    case FailureEnding::ErrorLine: break;
  }
  return report_ending(result, warnings);
}

}  // namespace tessaro::cli
