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
#include "cli/columns.h"
#include "cli/fleet.h"
#include "cli/merge.h"
#include "cli/output.h"
#include "cli/presentation.h"
#include "cli/time_forms.h"
#include "cli/time_range.h"
#include "core/account_id.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/posix.h"
#include "core/system_paths.h"
#include "db/engine/database.h"
#include "db/queries/brell_history.h"
#include "db/queries/data_span.h"
#include "db/queries/fault_times.h"
#include "db/queries/usage.h"
#include "plugins/brell_limits.h"
#include "plugins/brell_status.h"
#include "report/json/json_report.h"
#include "report/record_lists.h"
#include "report/safe_text.h"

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

ReportShape report_shape(const Cli& cli, Choices choices, report::Rules rules, report::ColumnRequest columns) {
  ReportShape s;
  s.rules = rules;
  s.columns = std::move(columns);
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

// The brell side of the reports for people: the window's samples folded per account (a
// summary) or per bucket of the history, as the QEX rows of its hourly span are bucketed.
core::Result<std::vector<db::BrellFigures>> folded_samples(db::StatsDb& db, const ReportShape& shape,
                                                           const Selection& sel, const db::Evaluation& how,
                                                           const std::optional<db::AggregatedRange>& hourly) {
  if (!sel.single) return db::query_brell_windows(db, brell_params(shape, sel), how);
  const db::QueryParams params = qex_params(shape, sel);
  return db::query_brell_buckets(
      db, brell_params(shape, sel), [&](std::int64_t ts) { return db::bucket_key(ts, params, hourly); }, how);
}

core::RunResult<Readings> read_usage(db::StatsDb& db, const ReportShape& shape, const Selection& sel,
                                     const db::Evaluation& how) {
  Readings r;
  const bool people = shape.rules == report::Rules::People;
  if (people && sel.single) {
    auto span = db::hourly_span(db, qex_params(shape, sel), how);
    if (!span) return std::unexpected(RunError::with_context("Failed to query QEX history", span.error().message()));
    r.hourly = *span;
  }
  if (shape.qex_wanted) {
    auto rows = db::history_show(db, qex_params(shape, sel), how);
    if (!rows) return std::unexpected(RunError::over("Failed to query QEX history", rows.error()));
    r.qex_rows = std::move(*rows);
  }
  if (shape.brell_wanted && people) {
    auto folded = folded_samples(db, shape, sel, how, r.hourly);
    if (!folded)
      return std::unexpected(RunError::with_context("Failed to query brell history", folded.error().message()));
    r.folded = std::move(*folded);
  } else if (shape.brell_wanted) {
    auto rows = db::query_brell_history(db, brell_params(shape, sel), how);
    if (!rows) return std::unexpected(RunError::over("Failed to query brell history", rows.error()));
    r.samples = std::move(*rows);
  }
  return r;
}

// The brell helper's limits for the rows that need them: a row of the reports for people with
// samples has its latest sample's.
plugins::BrellLimitTable brell_limits_for(const ReportShape& shape, const std::vector<MergedRow>& merged,
                                          std::optional<std::int64_t> history_of, const AccountInfo& info,
                                          const NameForUid& names, Warnings* warnings) {
  if (!shape.brell_wanted || merged.empty()) return {};
  std::vector<MergedRow> without;
  const bool people = shape.rules == report::Rules::People;
  if (people)
    std::copy_if(merged.begin(), merged.end(), std::back_inserter(without),
                 [](const MergedRow& m) { return m.mysql == nullptr; });
  const std::vector<std::string> wanted = brell_limit_names(people ? without : merged, history_of, info, names);
  auto answer = plugins::fetch_brell_limits(wanted);
  if (!answer) {
    warn(warnings, core::paths::kBrellHelper, "the brell helper (limits)", answer.error(),
         "the MySQL limits of accounts without samples are blank");
    return {};
  }
  return plugins::brell_limit_table(*answer);
}

MergeOrder merge_order(const ReportShape& shape) {
  return shape.order.brell_order ? MergeOrder::Brell : MergeOrder::Qex;
}

ScopeKind scope_kind(const ReportScope& scope) {
  if (std::holds_alternative<AllServers>(scope)) return ScopeKind::Fleet;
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
  db::Evaluation how;
  Warnings* warnings;
};

// A summary for people ordered or filtered by every resource's faults shows their total.
bool shows_all_faults(const ReportShape& shape) {
  const bool by_all_faults = shape.order.key == db::kFaultTotal || (shape.filters.faults && shape.filters.faults->any);
  return shape.rules == report::Rules::People && shape.qex_wanted && by_all_faults;
}

// The first and last faults of the accounts shown that have any; a failed lookup costs only
// the two columns.
std::optional<report::FaultTimes> fault_times_of(const std::vector<MergedRow>& shown, const ReportShape& shape,
                                                 const Selection& sel, const Context& ctx) {
  db::FaultQuery query{sel.server_id, {}, sel.range.from, sel.range.to, std::nullopt, {}};
  // The shown resources' faults, or every resource's where their total orders or filters the list.
  const bool all = shows_all_faults(shape);
  for (const auto& c : shape.column_set.columns)
    if (c.qex && c.resource != nullptr && !all) query.resources.push_back(c.resource);
  if (all)
    for (const db::Resource& r : db::kResources) query.resources.push_back(&r);
  for (const MergedRow& m : shown) {
    const auto has_faults = [&m](const db::Resource* r) { return m.qex->*(r->faults) > 0; };
    if (m.qex != nullptr && std::any_of(query.resources.begin(), query.resources.end(), has_faults))
      query.ids.push_back(m.key);
  }
  if (query.ids.empty()) return report::FaultTimes{};
  auto span = db::hourly_span(ctx.db, qex_params(shape, sel), ctx.how);
  if (!span) return std::nullopt;
  query.span = *span;
  auto found = db::find_fault_times(ctx.db, query);
  if (!found) return std::nullopt;
  report::FaultTimes times;
  for (const auto& [id, t] : *found) times[id] = {t.first, t.last};
  return times;
}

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
  info.rules = shape.rules;
  const bool by_all_faults = shape.order.key == db::kFaultTotal || (shape.filters.faults && shape.filters.faults->any);
  info.all_faults_column = shape.rules == report::Rules::People && shape.qex_wanted && by_all_faults;
  info.limit = shape.limit;
  const Gathered& needs = ctx.format.needs;
  if (needs.data_span) {
    auto span = db::find_data_span(ctx.db, sel.server_id, sel.range.from, sel.range.to);
    info.data_looked_up = span.has_value();  // a failed lookup only costs the note
    if (span) info.data = *span;
  }
  if (needs.brell_status) info.brell = plugins::detect_brell_status(ctx.caller.privileged());
  if (needs.account_name && sel.single) info.account_name = AccountNames{}(*sel.single).value_or("");
  return info;
}

std::string written(const report::Report& report, const Context& ctx) {
  return ctx.format.write(report, {ctx.cli.color, ctx.cli.percentage, ctx.clock, ctx.cli.width});
}

std::string history_output(const Readings& r, const ReportShape& shape, const Selection& sel, const Context& ctx) {
  const bool people = shape.rules == report::Rules::People;
  const db::QueryParams params = qex_params(shape, sel);
  std::vector<MergedRow> merged =
      people ? merge_buckets(r.qex_rows, r.folded,
                             [&](std::int64_t key) { return db::bucket_bounds(key, params, r.hourly); })
             : merge_rows(r.qex_rows, r.samples, report::MatchBy::BucketStart, merge_order(shape));
  const std::size_t buckets_before_limit = merged.size();
  if (people && shape.limit > 0 && merged.size() > shape.limit)  // the newest N buckets, as --limit always kept
    merged.erase(merged.begin(), merged.end() - shape.limit);
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info{};  // a history asks the panel nothing
  const plugins::BrellLimitTable limits = brell_limits_for(shape, merged, sel.single, info, name_for_uid, ctx.warnings);
  report::ReportInfo about = report_info(report::ReportKind::History, shape, sel, ctx);
  about.accounts_before_limit = buckets_before_limit;
  if (people) {
    about.hourly = r.hourly;
    about.hour_rows = r.hourly.has_value() && db::keeps_hour_rows(params);
  }
  const report::RecordBuilder builder({about.columns, sel.range.from, sel.range.to, sel.width, about.mysql,
                                       ctx.accounts, info, limits, name_for_uid, shape.rules});
  // The rows' memory goes back as the writer is done with them, so a long history is not held
  // twice (rows and output); brell's order is not the rows' own.
  std::optional<core::SpentPages> spent;
  if (people || !shape.order.brell_order) spent.emplace(r.qex_rows.data(), r.qex_rows.size() * sizeof(db::UsageRecord));
  const report::BucketRecords buckets(merged, builder, *sel.single, spent);
  const report::NoRecords none;
  return written(report::Report{about, buckets, none}, ctx);
}

// A summary for people: every account that passes the scope and the filters with its own
// figures, the first N of them by the sort key, and the first N reseller containers apart.
std::string people_summary_output(Readings r, const ReportShape& shape, const Selection& sel, const Context& ctx,
                                  const Directory& directory) {
  const std::unordered_set<std::int64_t> admins = administrators(ctx.caller, directory);
  SplitRows split = split_resellers(std::move(r.qex_rows), admins, ctx.accounts);
  drop_hidden_windows(r.folded, admins, ctx.accounts);
  std::vector<MergedRow> merged = merge_windows(split.accounts, r.folded, merge_order(shape), shape.order.brell_key);
  report::ReportInfo about = report_info(report::ReportKind::Summary, shape, sel, ctx);
  about.accounts_before_limit = merged.size();
  about.resellers_before_limit = split.resellers.size();
  if (shape.limit > 0) {
    if (merged.size() > shape.limit) merged.resize(shape.limit);
    if (split.resellers.size() > shape.limit) split.resellers.resize(shape.limit);
  }
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info = account_information(merged, split.resellers, ctx.accounts, names, ctx.warnings);
  const plugins::BrellLimitTable limits =
      brell_limits_for(shape, merged, std::nullopt, info, name_for_uid, ctx.warnings);
  const std::optional<report::FaultTimes> faults =
      shape.qex_wanted && ctx.format.needs.fault_times ? fault_times_of(merged, shape, sel, ctx) : std::nullopt;
  about.fault_times = faults.has_value() && !faults->empty();
  const report::RecordBuilder builder({about.columns, sel.range.from, sel.range.to, sel.width, about.mysql,
                                       ctx.accounts, info, limits, name_for_uid, shape.rules,
                                       faults ? &*faults : nullptr});
  const report::AccountRecords accounts(merged, builder, 0);
  const report::ResellerRecords resellers(split.resellers, builder);
  return written(report::Report{about, accounts, resellers}, ctx);
}

std::string summary_output(Readings r, const ReportShape& shape, const Selection& sel, const Context& ctx,
                           const Directory& directory) {
  const SplitRows split = split_resellers(std::move(r.qex_rows), administrators(ctx.caller, directory), ctx.accounts);
  const std::vector<MergedRow> merged =
      merge_rows(split.accounts, r.samples, report::MatchBy::Account, merge_order(shape));
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info = account_information(merged, split.resellers, ctx.accounts, names);
  const plugins::BrellLimitTable limits =
      brell_limits_for(shape, merged, std::nullopt, info, name_for_uid, ctx.warnings);
  report::ReportInfo about = report_info(report::ReportKind::Summary, shape, sel, ctx);
  about.accounts_before_limit = merged.size();
  const report::RecordBuilder builder(
      {about.columns, sel.range.from, sel.range.to, sel.width, about.mysql, ctx.accounts, info, limits, name_for_uid});
  const report::AccountRecords accounts(merged, builder, shape.limit);
  const report::ResellerRecords resellers(split.resellers, builder);
  return written(report::Report{about, accounts, resellers}, ctx);
}

}  // namespace

core::RunResult<RunOutcome> run(const Cli& cli, const db::Evaluation& how, Warnings* warnings) {
  const TimeContext clock;
  const std::int64_t now = clock.now();

  const auto unit = parse_time_unit(cli.time_unit);
  if (!unit) return std::unexpected(unit.error());
  auto choices = parse_choices(cli);
  if (!choices) return std::unexpected(choices.error());

  const auto config = core::load_config();
  if (!config) return std::unexpected(RunError::over("Failed to load config", config.error()));
  const core::AccountIds accounts(*config);

  const core::Caller caller = core::current_caller();
  const Directory directory = Directory::system(warnings);
  const OutputFormatRow& format = format_row(cli.output_format());
  const bool people = format.rules == report::Rules::People;
  auto decided = cli.all_servers ? decide_fleet_scope(caller)
                                 : decide_scope(cli.id, cli.for_reseller, caller, accounts, directory, people);
  if (const auto* denial = std::get_if<Denial>(&decided)) return Refusal{denial->text, now};
  const ReportScope scope = std::get<ReportScope>(std::move(decided));
  const bool fleet = std::holds_alternative<AllServers>(scope);
  if (auto wrong = format_scope_error(format, scope_kind(scope), caller.privileged())) return Misuse{std::move(*wrong)};
  // The panels' document keeps a word that names no column as a column of zeros; the formats
  // people read refuse it.
  report::ColumnRequest columns = expand_columns(cli.show);
  if (people) {
    auto checked = checked_columns(columns);
    if (!checked) return Misuse{std::move(checked.error())};
    columns = std::move(*checked);
  }
  auto shape = report_shape(cli, std::move(*choices), format.rules, std::move(columns));
  if (fleet) {
    auto taken = fleet_shape(std::move(shape), cli.limit);
    if (!taken) return Misuse{std::move(taken.error())};
    shape = std::move(*taken);
  }

  // The formats people read also take ISO 8601, offsets and @EPOCH, and say why a local time
  // that a clock change skips or repeats is refused.
  const auto range = build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock,
                                      people ? people_datetime : nullptr);
  if (!range) return std::unexpected(range.error());

  auto db = db::open_database(*config);
  if (!db) return std::unexpected(db.error());
  if (fleet) {
    const FleetRun each{*db,
                        format,
                        {cli.color, cli.percentage, clock},
                        now,
                        config->server_id,
                        config->db_type,
                        accounts,
                        static_cast<double>(cli.percentage) / 100.0};
    auto written = fleet_output(shape, *range, each);
    if (!written) return std::unexpected(written.error());
    return std::move(*written);
  }
  auto server_id = choose_server_id(config->server_id, cli.server_id, caller);
  if (!server_id) return Refusal{std::string(kPermissionDenied), now};

  const auto* single = std::get_if<SingleAccount>(&scope);
  // A format with a width of its own takes it where the command line names none.
  const std::int64_t width = !cli.time_unit_given && format.natural_width ? format.natural_width(range->from, range->to)
                                                                          : choose_time_unit(*unit, *range);
  const Selection sel{std::move(*server_id), *range, width, single ? std::optional(single->id) : std::nullopt,
                      expand_ids(scope, accounts)};
  db::Evaluation evaluation = how;
  evaluation.threads = config->report_threads;
  auto readings = read_usage(*db, shape, sel, evaluation);
  if (!readings) return std::unexpected(readings.error());
  const Context ctx{cli, format, clock, *db, config->db_type, accounts, caller, evaluation, warnings};
  if (single) return history_output(*readings, shape, sel, ctx);
  cross_filter(*readings, shape.filters);
  if (shape.rules == report::Rules::People)
    return people_summary_output(std::move(*readings), shape, sel, ctx, directory);
  return summary_output(std::move(*readings), shape, sel, ctx, directory);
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
  core::RunResult<RunOutcome> result = std::unexpected(RunError::plain("Internal error"));
  Warnings warnings;
  try {
    result = run(cli, how, &warnings);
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
