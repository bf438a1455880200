// The run driver. Each step calls into the subsystem that owns it; the order of the steps and the
// exit behaviour live here, who may see what in cli/access, the assembly steps in cli/assembly,
// the records and their writers in report/.
#include "cli/run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <new>

#include <fmt/format.h>

#include "cli/access.h"
#include "cli/account_names.h"
#include "cli/assembly.h"
#include "cli/check.h"
#include "cli/columns.h"
#include "cli/merge.h"
#include "cli/streak.h"
#include "cli/output.h"
#include "cli/presentation.h"
#include "cli/time_range.h"
#include "core/account_id.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/posix.h"
#include "db/engine/database.h"
#include "db/queries/brell_history.h"
#include "db/queries/data_span.h"
#include "db/queries/usage.h"
#include "plugins/brell_limits.h"
#include "plugins/brell_status.h"
#include "report/json/json_report.h"
#include "report/record_lists.h"

namespace tessaro::cli {
namespace {

using core::RunError;

// The choice words, parsed in the order their errors are reported: --by-fault, --by-usage,
// --order-by.
struct Choices {
  Filters filters;
  OrderChoice order;
};

core::RunResult<Choices> parse_choices(const Cli& cli) {
  auto filters = parse_filters(cli.by_usage, cli.percentage, cli.by_fault, cli.threshold);
  if (!filters) return std::unexpected(RunError::plain(std::move(filters.error())));
  auto order = parse_order(cli.order_by, cli.by_fault);
  if (!order) return std::unexpected(RunError::plain(std::move(order.error())));
  return Choices{std::move(*filters), *order};
}

ReportShape report_shape(const Cli& cli, Choices choices) {
  ReportShape s;
  s.columns = expand_columns(cli.show);
  s.column_set = report::make_column_set(s.columns);
  const auto is_mysql = [](const report::RequestedColumn& c) { return c.mysql; };
  s.qex_wanted = !std::all_of(s.columns.begin(), s.columns.end(), is_mysql);
  // Brell's configuration is looked at only when its column is asked for.
  s.brell_wanted = std::any_of(s.columns.begin(), s.columns.end(), is_mysql) && plugins::brell_config_present();
  s.order = choices.order;
  s.filters = std::move(choices.filters);
  s.limit = cli.limit.value_or(0);
  return s;
}

core::RunResult<Readings> read_usage(db::StatsDb& db, const ReportShape& shape, const Selection& sel,
                                     std::uint32_t threshold, const db::Evaluation& how) {
  Readings r;
  if (sel.streak) {
    if (auto read = read_streaks(db, streak_params(qex_params(shape, sel), *sel.streak, threshold), how, r); !read)
      return std::unexpected(read.error());
  } else if (shape.qex_wanted) {
    auto rows = db::history_show(db, qex_params(shape, sel), how);
    if (!rows) return std::unexpected(RunError::over("Failed to query QEX history", rows.error()));
    r.qex_rows = std::move(*rows);
  }
  if (shape.brell_wanted) {
    auto rows = db::query_brell_history(db, brell_params(shape, sel), how);
    if (!rows) return std::unexpected(RunError::over("Failed to query brell history", rows.error()));
    r.samples = std::move(*rows);
    // A streak report holds the accounts with a streak alone.
    if (sel.streak) std::erase_if(r.samples, [&r](const db::BrellSample& s) { return !r.streaks.contains(s.uid); });
  }
  return r;
}

plugins::BrellLimitTable brell_limits_for(const ReportShape& shape, const std::vector<MergedRow>& merged,
                                          std::optional<std::int64_t> history_of, const AccountInfo& info,
                                          const NameForUid& names) {
  if (!shape.brell_wanted || merged.empty()) return {};
  return plugins::brell_limits(brell_limit_names(merged, history_of, info, names));
}

MergeOrder merge_order(const ReportShape& shape) {
  return shape.order.brell_order ? MergeOrder::Brell : MergeOrder::Qex;
}

ScopeKind scope_kind(const ReportScope& scope) {
  return std::holds_alternative<SingleAccount>(scope) ? ScopeKind::History : ScopeKind::Summary;
}

/// The run's facts that every report form shares, and how it is written.
struct Context {
  const Cli& cli;
  const OutputFormatRow& format;
  const TimeContext& clock;
  db::StatsDb& db;
  core::DbType database;
  core::AccountIds accounts;
  core::Caller caller;
  const report::CheckRules& check;
  report::OutputSink* sink;
  const CursorRun* cursor;  // --since-cursor
};

// What the report says besides its records, with what the format's row says it needs gathered.
report::ReportInfo report_info(report::ReportKind kind, const ReportShape& shape, const Selection& sel,
                               const Context& ctx) {
  report::ReportInfo info;
  info.kind = kind;
  info.timestamp = ctx.clock.now();
  info.from = sel.range.from;
  info.to = sel.range.to;
  info.bucket_width = sel.width;
  info.account = sel.single.value_or(0);
  info.server_id = sel.server_id;
  info.database = ctx.database;
  info.columns = shape.column_set;
  info.mysql = shape.brell_wanted ? report::MysqlFigures::Wanted : report::MysqlFigures::NotWanted;
  info.limit = shape.limit;
  const Gathered& needs = ctx.format.needs;
  if (needs.data_span) {
    auto span = db::find_data_span(ctx.db, sel.server_id, sel.range.from, sel.range.to);
    info.data_looked_up = span.has_value();  // a failed lookup only costs the note
    if (span) info.data = *span;
  }
  if (needs.brell_status) info.brell = plugins::detect_brell_status(ctx.caller.privileged());
  if (needs.account_name && sel.single) info.account_name = AccountNames{}(*sel.single).value_or("");
  if (needs.newest_sample) {
    auto newest = db::find_newest_instant(ctx.db, sel.server_id);
    info.newest_looked_up = newest.has_value();  // a failed lookup leaves the data's end unknown
    if (newest) info.newest_sample = *newest;
  }
  return info;
}

Written written(const report::Report& report, const Context& ctx) {
  return ctx.format.write(report, {ctx.cli.color, ctx.cli.percentage, ctx.clock, &ctx.check, ctx.sink});
}

// The report's window as a cursor's window, and the state the cursor file takes after it.
std::optional<CursorState> follow_cursor(report::ReportInfo& about, const Selection& sel, const Context& ctx,
                                         const SplitRows* split) {
  if (ctx.cursor == nullptr) return std::nullopt;
  about.cursor = report::CursorWindow{sel.range.from, sel.range.to};
  return ctx.cursor->next(sel.range, sel.server_id, split ? &split->accounts : nullptr,
                          split ? &split->resellers : nullptr);
}

Finished history_output(const Readings& r, const ReportShape& shape, const Selection& sel, const Context& ctx) {
  const std::vector<MergedRow> merged =
      merge_rows(r.qex_rows, r.samples, report::MatchBy::BucketStart, merge_order(shape));
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info{};  // a history asks the panel nothing
  const plugins::BrellLimitTable limits = brell_limits_for(shape, merged, sel.single, info, name_for_uid);
  report::ReportInfo about = report_info(report::ReportKind::History, shape, sel, ctx);
  auto next = follow_cursor(about, sel, ctx, nullptr);
  const report::RecordBuilder builder(
      {about.columns, sel.range.from, sel.range.to, sel.width, about.mysql, ctx.accounts, info, limits, name_for_uid});
  // The rows' memory goes back as the writer is done with them, so a long history is not held
  // twice (rows and output); brell's order is not the rows' own.
  std::optional<core::SpentPages> spent;
  if (!shape.order.brell_order) spent.emplace(r.qex_rows.data(), r.qex_rows.size() * sizeof(db::UsageRecord));
  const report::BucketRecords buckets(merged, builder, *sel.single, spent);
  const report::NoRecords none;
  return {written(report::Report{about, buckets, none}, ctx), std::nullopt, std::move(next)};
}

Finished summary_output(Readings r, const ReportShape& shape, const Selection& sel, const Context& ctx,
                        const Directory& directory) {
  const SplitRows split = split_resellers(std::move(r.qex_rows), administrators(ctx.caller, directory), ctx.accounts);
  const std::vector<MergedRow> merged =
      merge_rows(split.accounts, r.samples, report::MatchBy::Account, merge_order(shape));
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info = account_information(merged, split.resellers, ctx.accounts, names);
  const plugins::BrellLimitTable limits = brell_limits_for(shape, merged, std::nullopt, info, name_for_uid);
  report::ReportInfo about = report_info(report::ReportKind::Summary, shape, sel, ctx);
  about.accounts_before_limit = merged.size();
  about.streak = sel.streak;
  auto next = follow_cursor(about, sel, ctx, &split);
  if (next) about.fault_totals = &next->totals;
  const report::RecordBuilder builder({about.columns, sel.range.from, sel.range.to, sel.width, about.mysql,
                                       ctx.accounts, info, limits, name_for_uid, sel.streak ? &r.streaks : nullptr});
  const report::AccountRecords accounts(merged, builder, shape.limit);
  const report::ResellerRecords resellers(split.resellers, builder);
  return {written(report::Report{about, accounts, resellers}, ctx), std::nullopt, std::move(next)};
}

}  // namespace

core::RunResult<RunOutcome> run(const Cli& cli, const db::Evaluation& how, report::OutputSink* sink) {
  const TimeContext clock;
  const std::int64_t now = clock.now();

  const auto unit = parse_time_unit(cli.time_unit);
  if (!unit) return std::unexpected(unit.error());
  auto choices = parse_choices(cli);
  if (!choices) return std::unexpected(choices.error());
  const auto streak = parse_streak(cli.streak);
  if (!streak) return std::unexpected(streak.error());
  const auto check =
      check_rules(cli, *streak ? std::optional((*streak)->at_least) : std::nullopt, choices->filters.usage.has_value());
  if (!check) return std::unexpected(check.error());

  const auto config = core::load_config();
  if (!config) return std::unexpected(RunError::over("Failed to load config", config.error()));
  const core::AccountIds accounts(*config);

  const core::Caller caller = core::current_caller();
  const Directory directory = Directory::system();
  auto decided = decide_scope(cli.id, cli.for_reseller, caller, accounts, directory);
  if (const auto* denial = std::get_if<Denial>(&decided)) return Refusal{denial->text, now};
  const ReportScope scope = std::get<ReportScope>(std::move(decided));
  const OutputFormatRow& format = format_row(cli.output_format());
  if (auto wrong = format_scope_error(format, scope_kind(scope), caller.privileged())) return Misuse{std::move(*wrong)};
  if (*streak) {
    if (auto wrong = streak_scope_error(scope_kind(scope) == ScopeKind::History, caller.privileged()))
      return Misuse{std::move(*wrong)};
  }
  const ReportShape shape = report_shape(cli, std::move(*choices));

  // The window: the options' own, or with a cursor file from where it ended to where the data end.
  auto cursor = CursorRun::begin(cli);
  if (!cursor) return std::unexpected(cursor.error());
  std::optional<TimeRange> stated;
  if (!*cursor) {
    auto r = build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock);
    if (!r) return std::unexpected(r.error());
    stated = *r;
  }

  auto db = db::open_database(*config);
  if (!db) return std::unexpected(db.error());
  auto server_id = choose_server_id(config->server_id, cli.server_id, caller);
  if (!server_id) return Refusal{std::string(kPermissionDenied), now};
  const auto range = *cursor ? (*cursor)->window(*db, *server_id, clock) : core::RunResult<TimeRange>(*stated);
  if (!range) return std::unexpected(range.error());

  // A streak reads the last N buckets of the window.
  std::optional<report::StreakRule> rule;
  if (*streak) {
    const auto width = streak_width(*unit);
    if (!width) return std::unexpected(width.error());
    auto r = streak_rule(**streak, *width, *range, shape.filters.usage.has_value());
    if (!r) return std::unexpected(r.error());
    rule = *r;
  }

  const auto* single = std::get_if<SingleAccount>(&scope);
  const Selection sel{std::move(*server_id),
                      rule ? TimeRange{rule->from, range->to} : *range,
                      rule ? rule->width : choose_time_unit(*unit, *range),
                      single ? std::optional(single->id) : std::nullopt,
                      expand_ids(scope, accounts),
                      rule};
  db::Evaluation evaluation = how;
  evaluation.threads = config->report_threads;
  auto readings = read_usage(*db, shape, sel, cli.threshold, evaluation);
  if (!readings) return std::unexpected(readings.error());
  const Context ctx{cli,      format, clock,  *db,  config->db_type,
                    accounts, caller, *check, sink, cursor->has_value() ? &**cursor : nullptr};
  Finished done;
  if (single) {
    done = history_output(*readings, shape, sel, ctx);
  } else {
    if (!rule) cross_filter(*readings, shape.filters);  // a streak's filters judged its buckets
    done = summary_output(std::move(*readings), shape, sel, ctx, directory);
  }
  done.cursor = std::move(*cursor);
  return done;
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
  (void)write_all(STDERR_FILENO, "tessaro-statistics: " + message, true);
  return kExitReportFailed;
}

// The report's status line, or UNKNOWN with the failure and its cause (exit status 3), both on
// standard output as a monitoring system reads them.
int status_line_ending(const core::RunResult<RunOutcome>& result, const StdoutSink& sink) {
  constexpr int kUnknown = static_cast<int>(report::CheckStatus::Unknown);
  std::string line;
  if (!result) {
    line = report::unknown_line(result.error().message, result.error().cause);
  } else if (const auto* refusal = std::get_if<Refusal>(&*result)) {
    line = report::unknown_line(refusal->text);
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
  try {
    result = run(cli, how, parts);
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
    const ParseExit usage = usage_ending(format.format, usage_error(misuse->text));
    (void)write_all(STDOUT_FILENO, usage.out);
    (void)write_all(STDERR_FILENO, usage.err);
    return usage.code;
  }
  switch (format.failure) {
    case FailureEnding::Document: return json_ending(result, sink);
    case FailureEnding::StatusLine: return status_line_ending(result, sink);
    case FailureEnding::ErrorLine: break;
  }
  return report_ending(result, sink);
}

}  // namespace tessaro::cli
