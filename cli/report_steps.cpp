// The run's steps from the command line's choices to the written report; who may see what lives
// in cli/access, the assembly steps in cli/assembly, the records and their writers in report/.
#include "cli/report_steps.h"

#include <algorithm>
#include <utility>

#include "cli/columns.h"
#include "cli/fleet.h"
#include "cli/merge.h"
#include "cli/streak.h"
#include "core/system_paths.h"
#include "core/text.h"
#include "db/queries/brell_history.h"
#include "db/queries/data_span.h"
#include "db/queries/fault_times.h"
#include "db/queries/sliding_summary.h"
#include "db/queries/usage.h"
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

// The panels' document keeps a word that names no column as a column of zeros; the formats
// people read refuse it.
std::expected<report::ColumnRequest, std::string> columns_of(const Cli& cli, report::Rules rules) {
  report::ColumnRequest columns = expand_columns(cli.show);
  if (rules == report::Rules::People) return checked_columns(columns);
  return columns;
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
  s.fault_times = format_row(cli.output_format()).needs.fault_times;
  s.threshold = cli.threshold;
  return s;
}

ScopeKind scope_kind(const ReportScope& scope) {
  if (std::holds_alternative<AllServers>(scope)) return ScopeKind::Fleet;
  return std::holds_alternative<SingleAccount>(scope) ? ScopeKind::History : ScopeKind::Summary;
}

// The brell helper's limits for the rows that need them: a row of the reports for people with
// samples has its latest sample's.
plugins::BrellLimitTable brell_limits_for(const ReportShape& shape, const std::vector<MergedRow>& merged,
                                          std::optional<std::int64_t> history_of, const AccountInfo& info,
                                          const NameForUid& names, const Answers& answers) {
  if (!shape.brell_wanted || merged.empty()) return {};
  if (shape.rules != report::Rules::People)
    return answers.brell_limits(brell_limit_names(merged, history_of, info, names));
  std::vector<MergedRow> without;
  std::copy_if(merged.begin(), merged.end(), std::back_inserter(without),
               [](const MergedRow& m) { return m.mysql == nullptr; });
  return answers.brell_limits(brell_limit_names(without, history_of, info, names));
}

MergeOrder merge_order(const ReportShape& shape) {
  return shape.order.brell_order ? MergeOrder::Brell : MergeOrder::Qex;
}

// A summary for people ordered or filtered by every resource's faults shows their total.
bool shows_all_faults(const ReportShape& shape) {
  const bool by_all_faults = shape.order.key == db::kFaultTotal || (shape.filters.faults && shape.filters.faults->any);
  return shape.rules == report::Rules::People && shape.qex_wanted && by_all_faults;
}

// Whose faults give the fault times: the shown resources', or every resource's where their total
// orders or filters the list.
std::vector<const db::Resource*> fault_time_resources(const ReportShape& shape) {
  std::vector<const db::Resource*> out;
  if (shows_all_faults(shape)) {
    for (const db::Resource& r : db::kResources) out.push_back(&r);
    return out;
  }
  for (const auto& c : shape.column_set.columns)
    if (c.qex && c.resource != nullptr) out.push_back(c.resource);
  return out;
}

// The first and last faults of the accounts shown that have any: as the in-process summary
// gathered them while it read the window, else from their statement; a failed lookup costs only
// the two columns.
std::optional<report::FaultTimes> fault_times_of(const std::vector<MergedRow>& shown, const ReportShape& shape,
                                                 const Selection& sel, const Context& ctx,
                                                 const db::GatheredFaultTimes& gathered) {
  db::FaultQuery query{sel.server_id, {}, sel.range.from, sel.range.to, std::nullopt, fault_time_resources(shape)};
  for (const MergedRow& m : shown) {
    const auto has_faults = [&m](const db::Resource* r) { return m.qex->*(r->faults) > 0; };
    if (m.qex != nullptr && std::any_of(query.resources.begin(), query.resources.end(), has_faults))
      query.ids.push_back(m.key);
  }
  report::FaultTimes times;
  if (query.ids.empty()) return times;
  if (gathered.complete) {
    for (const std::int64_t id : query.ids)
      if (const auto it = gathered.found.find(id); it != gathered.found.end())
        times[id] = {it->second.first, it->second.last};
    return times;
  }
  auto span = db::hourly_span(ctx.db, qex_params(shape, sel), ctx.how);
  if (!span) return std::nullopt;
  query.span = *span;
  auto found = db::find_fault_times(ctx.db, query);
  if (!found) return std::nullopt;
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
  info.all_faults_column = shows_all_faults(shape);
  info.limit = shape.limit;
  const Gathered& needs = ctx.format.needs;
  if (needs.data_span) {
    auto span = db::find_data_span(ctx.db, sel.server_id, sel.range.from, sel.range.to);
    info.data_looked_up = span.has_value();  // a failed lookup only costs the note
    if (span) info.data = *span;
  }
  if (needs.brell_status) info.brell = ctx.answers.brell_status();
  if (needs.account_name && sel.single) info.account_name = (*ctx.answers.names)(*sel.single).value_or("");
  if (needs.newest_sample) {
    auto newest = db::find_newest_instant(ctx.db, sel.server_id);
    info.newest_looked_up = newest.has_value();  // a failed lookup leaves the data's end unknown
    if (newest) info.newest_sample = *newest;
  }
  return info;
}

// The report's window as a cursor's window, and the state the cursor file takes after it (with a
// summary's fault counts added).
void follow_cursor(report::ReportInfo& about, const Selection& sel, const Context& ctx, const SplitRows* split) {
  if (ctx.cursor == nullptr || ctx.next == nullptr) return;
  about.cursor = report::CursorWindow{sel.range.from, sel.range.to};
  *ctx.next = ctx.cursor->next(sel.range, sel.server_id, split ? &split->accounts : nullptr,
                               split ? &split->resellers : nullptr);
  if (split) about.fault_totals = &(*ctx.next)->totals;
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
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(shape.limit));
  const NameForUid name_for_uid = std::ref(*ctx.answers.names);
  const AccountInfo info{};  // a history asks the panel nothing
  const plugins::BrellLimitTable limits = brell_limits_for(shape, merged, sel.single, info, name_for_uid, ctx.answers);
  report::ReportInfo about = report_info(report::ReportKind::History, shape, sel, ctx);
  about.accounts_before_limit = buckets_before_limit;
  if (people) {
    about.hourly = r.hourly;
    about.hour_rows = r.hourly.has_value() && db::keeps_hour_rows(params);
  }
  follow_cursor(about, sel, ctx, nullptr);
  const report::RecordBuilder builder(
      {about.columns, sel.range.from, sel.range.to, sel.width, about.mysql, ctx.accounts, info, limits, name_for_uid});
  // The rows' memory goes back as the writer is done with them, so a long history is not held
  // twice (rows and output); brell's order is not the rows' own, a history for people's is.
  std::optional<core::SpentPages> spent;
  if (ctx.release_rows && (people || !shape.order.brell_order))
    spent.emplace(r.qex_rows.data(), r.qex_rows.size() * sizeof(db::UsageRecord));
  const report::BucketRecords buckets(merged, builder, *sel.single, spent);
  const report::NoRecords none;
  return ctx.write(report::Report{about, buckets, none});
}

// The accounts that hold the text, in the order asked for.
void arrange_rows(std::vector<MergedRow>& merged, const report::RecordBuilder& builder, const RowArrangement& how) {
  if (!how.holding.empty()) {
    const std::string wanted = core::to_lower(how.holding);
    report::Record r;
    std::erase_if(merged, [&](const MergedRow& row) {
      builder.summary(row, r);
      for (const std::string* name : {&r.username, &r.domain, &r.reseller})
        if (core::to_lower(*name).find(wanted) != std::string::npos) return false;
      return true;
    });
  }
  if (how.reversed) std::reverse(merged.begin(), merged.end());
}

std::string summary_output(Readings r, const ReportShape& shape, const Selection& sel, const Context& ctx) {
  const SplitRows split = split_resellers(std::move(r.qex_rows), ctx.answers.administrators(), ctx.accounts);
  std::vector<MergedRow> merged = merge_rows(split.accounts, r.samples, report::MatchBy::Account, merge_order(shape));
  const NameForUid name_for_uid = std::ref(*ctx.answers.names);
  const AccountInfo info = ctx.answers.account_information(merged, split.resellers);
  const plugins::BrellLimitTable limits =
      brell_limits_for(shape, merged, std::nullopt, info, name_for_uid, ctx.answers);
  report::ReportInfo about = report_info(report::ReportKind::Summary, shape, sel, ctx);
  about.streak = sel.streak;
  follow_cursor(about, sel, ctx, &split);
  const report::RecordBuilder builder({about.columns, sel.range.from, sel.range.to, sel.width, about.mysql,
                                       ctx.accounts, info, limits, name_for_uid, nullptr,
                                       sel.streak ? &r.streaks : nullptr});
  if (ctx.arrange != nullptr) arrange_rows(merged, builder, *ctx.arrange);
  about.accounts_before_limit = merged.size();
  const report::AccountRecords accounts(merged, builder, shape.limit);
  const report::ResellerRecords resellers(split.resellers, builder);
  return ctx.write(report::Report{about, accounts, resellers});
}

// A live view's arrangement of a summary for people, before the cut: the names it looks in are
// asked of the panel for every account only when it holds a text; then they are the answer.
std::optional<AccountInfo> arrange_people(std::vector<MergedRow>& merged, const std::vector<db::UsageRecord>& resellers,
                                          const report::ReportInfo& about, const Selection& sel, const Context& ctx) {
  std::optional<AccountInfo> info;
  if (!ctx.arrange->holding.empty()) info = ctx.answers.account_information(merged, resellers);
  const AccountInfo none;
  const plugins::BrellLimitTable limits;
  const report::RecordBuilder builder({about.columns, sel.range.from, sel.range.to, sel.width, about.mysql,
                                       ctx.accounts, info ? *info : none, limits, std::ref(*ctx.answers.names)});
  arrange_rows(merged, builder, *ctx.arrange);
  return info;
}

// A summary for people: every account that passes the scope and the filters with its own
// figures, the first N of them by the sort key, and the first N reseller containers apart.
std::string people_summary_output(Readings r, const ReportShape& shape, const Selection& sel, const Context& ctx) {
  const std::unordered_set<std::int64_t> admins = ctx.answers.administrators();
  SplitRows split = split_resellers(std::move(r.qex_rows), admins, ctx.accounts);
  drop_hidden_windows(r.folded, admins, ctx.accounts);
  std::vector<MergedRow> merged = merge_windows(split.accounts, r.folded, merge_order(shape), shape.order.brell_key);
  report::ReportInfo about = report_info(report::ReportKind::Summary, shape, sel, ctx);
  about.streak = sel.streak;
  follow_cursor(about, sel, ctx, &split);  // every account's faults, before the cut
  std::optional<AccountInfo> arranged;
  if (ctx.arrange != nullptr) arranged = arrange_people(merged, split.resellers, about, sel, ctx);
  about.accounts_before_limit = merged.size();
  about.resellers_before_limit = split.resellers.size();
  if (shape.limit > 0) {
    if (merged.size() > shape.limit) merged.resize(shape.limit);
    if (split.resellers.size() > shape.limit) split.resellers.resize(shape.limit);
  }
  const NameForUid name_for_uid = std::ref(*ctx.answers.names);
  // The arrangement's answer holds every account already: the panel is not asked twice.
  const AccountInfo info = arranged ? std::move(*arranged) : ctx.answers.account_information(merged, split.resellers);
  const plugins::BrellLimitTable limits =
      brell_limits_for(shape, merged, std::nullopt, info, name_for_uid, ctx.answers);
  const std::optional<report::FaultTimes> faults = shape.qex_wanted && ctx.format.needs.fault_times
                                                       ? fault_times_of(merged, shape, sel, ctx, r.fault_times)
                                                       : std::nullopt;
  about.fault_times = faults.has_value() && !faults->empty();
  const report::RecordBuilder builder({about.columns, sel.range.from, sel.range.to, sel.width, about.mysql,
                                       ctx.accounts, info, limits, name_for_uid, faults ? &*faults : nullptr,
                                       sel.streak ? &r.streaks : nullptr});
  const report::AccountRecords accounts(merged, builder, 0);
  const report::ResellerRecords resellers(split.resellers, builder);
  return ctx.write(report::Report{about, accounts, resellers});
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

// The brell samples as the shape's rules want them: each sample (the contract), or folded.
core::RunResult<void> read_samples(db::StatsDb& db, const ReportShape& shape, const Selection& sel,
                                   const db::Evaluation& how, Readings& r) {
  if (shape.rules == report::Rules::People) {
    auto folded = folded_samples(db, shape, sel, how, r.hourly);
    if (!folded) return std::unexpected(RunError::over("Failed to query brell history", folded.error()));
    r.folded = std::move(*folded);
    return {};
  }
  auto rows = db::query_brell_history(db, brell_params(shape, sel), how);
  if (!rows) return std::unexpected(RunError::over("Failed to query brell history", rows.error()));
  r.samples = std::move(*rows);
  return {};
}

}  // namespace

core::RunResult<ReportShape> shape_of(const Cli& cli) {
  auto choices = parse_choices(cli);
  if (!choices) return std::unexpected(choices.error());
  const report::Rules rules = format_row(cli.output_format()).rules;
  auto columns = columns_of(cli, rules);
  if (!columns) return std::unexpected(RunError::plain(std::move(columns.error())));
  return report_shape(cli, std::move(*choices), rules, std::move(*columns));
}

core::RunResult<std::variant<ReportRequest, Refusal, Misuse>> request_report(const Cli& cli, std::int64_t now,
                                                                             Warnings* warnings) {
  const auto unit = parse_time_unit(cli.time_unit);
  if (!unit) return std::unexpected(unit.error());
  auto choices = parse_choices(cli);
  if (!choices) return std::unexpected(choices.error());

  auto config = core::load_config();
  if (!config) return std::unexpected(RunError::over("Failed to load config", config.error()));
  const core::AccountIds accounts(*config);

  const core::Caller caller = core::current_caller();
  Directory directory = Directory::system(warnings);
  const OutputFormatRow& format = format_row(cli.output_format());
  const bool people = format.rules == report::Rules::People;
  auto decided = cli.all_servers ? decide_fleet_scope(caller)
                                 : decide_scope(cli.id, cli.for_reseller, caller, accounts, directory, people);
  if (const auto* denial = std::get_if<Denial>(&decided)) return Refusal{denial->text, now};
  ReportScope& scope = *std::get_if<ReportScope>(&decided);
  if (auto wrong = format_scope_error(format, scope_kind(scope), caller.privileged())) return Misuse{std::move(*wrong)};
  auto columns = columns_of(cli, format.rules);
  if (!columns) return Misuse{std::move(columns.error())};
  ReportShape shape = report_shape(cli, std::move(*choices), format.rules, std::move(*columns));
  if (std::holds_alternative<AllServers>(scope)) {
    auto taken = fleet_shape(std::move(shape), cli.limit);
    if (!taken) return Misuse{std::move(taken.error())};
    shape = std::move(*taken);
  }
  return ReportRequest{*unit,   std::move(*config), accounts,           caller, std::move(directory), std::move(scope),
                       &format, std::move(shape),   cli.time_unit_given};
}

core::RunResult<std::variant<ReportSource, Refusal>> open_source(const ReportRequest& request,
                                                                 const std::optional<std::string>& requested,
                                                                 std::int64_t now) {
  auto db = db::open_database(request.config);
  if (!db) return std::unexpected(db.error());
  auto server_id = choose_server_id(request.config.server_id, requested, request.caller);
  if (!server_id) return Refusal{std::string(kPermissionDenied), now};
  return ReportSource{std::move(*db), std::move(*server_id)};
}

Selection select_window(const ReportRequest& request, const ReportScope& scope, const std::string& server_id,
                        const TimeRange& range) {
  const auto* single = std::get_if<SingleAccount>(&scope);
  // A format with a width of its own takes it where the command line names none.
  const NaturalWidth natural = request.format->natural_width;
  const std::int64_t width =
      !request.unit_given && natural != nullptr ? natural(range.from, range.to) : choose_time_unit(request.unit, range);
  return Selection{
      server_id, range, width, single ? std::optional(single->id) : std::nullopt, expand_ids(scope, request.accounts),
      {}};
}

db::Evaluation evaluation_of(const ReportRequest& request, const db::Evaluation& how) {
  db::Evaluation evaluation = how;
  evaluation.threads = request.config.report_threads;
  return evaluation;
}

core::RunResult<Readings> read_usage(db::StatsDb& db, const ReportShape& shape, const Selection& sel,
                                     const db::Evaluation& how, db::SlidingSummary* following) {
  Readings r;
  if (shape.rules == report::Rules::People && sel.single) {
    auto span = db::hourly_span(db, qex_params(shape, sel), how);
    if (!span) return std::unexpected(RunError::over("Failed to query QEX history", span.error()));
    r.hourly = *span;
  }
  if (sel.streak) {
    if (auto read = read_streaks(db, streak_params(qex_params(shape, sel), *sel.streak, shape.threshold), how, r);
        !read)
      return std::unexpected(read.error());
  } else if (shape.qex_wanted) {
    db::QueryParams params = qex_params(shape, sel);
    if (shape.fault_times && !sel.single) {
      r.fault_times.resources = fault_time_resources(shape);
      params.fault_times = &r.fault_times;
    }
    auto rows = following != nullptr && !params.id ? db::read_summary_following(db, *following, params, how)
                                                   : db::history_show(db, params, how);
    if (!rows) return std::unexpected(RunError::over("Failed to query QEX history", rows.error()));
    r.qex_rows = std::move(*rows);
  }
  if (shape.brell_wanted) {
    auto read = read_samples(db, shape, sel, how, r);
    if (!read) return std::unexpected(read.error());
    // A streak report holds the accounts with a streak alone.
    if (sel.streak) {
      std::erase_if(r.samples, [&r](const db::BrellSample& s) { return !r.streaks.contains(s.uid); });
      std::erase_if(r.folded, [&r](const db::BrellFigures& f) { return !r.streaks.contains(f.key); });
    }
  }
  return r;
}

Answers Answers::system(const ReportRequest& request, AccountNames& names, Warnings* warnings) {
  const core::Caller caller = request.caller;
  const core::AccountIds accounts = request.accounts;
  const Directory* directory = &request.directory;
  return Answers{
      .administrators = [caller, directory] { return cli::administrators(caller, *directory); },
      .account_information =
          [accounts, &names, warnings](const std::vector<MergedRow>& merged,
                                       const std::vector<db::UsageRecord>& resellers) {
            return cli::account_information(merged, resellers, accounts, names, warnings);
          },
      .brell_limits =
          [warnings](const std::vector<std::string>& wanted) {
            auto answer = plugins::fetch_brell_limits(wanted);
            if (answer) return plugins::brell_limit_table(*answer);
            warn(warnings, core::paths::kBrellHelper, "the brell helper (limits)", answer.error(),
                 "the MySQL limits of accounts without samples are blank");
            return plugins::BrellLimitTable{};
          },
      .brell_status = [caller] { return plugins::detect_brell_status(caller.privileged()); },
      .names = &names,
  };
}

std::string report_text(Readings readings, const ReportShape& shape, const Selection& sel, const Context& ctx) {
  if (sel.single) return history_output(readings, shape, sel, ctx);
  if (!sel.streak) cross_filter(readings, shape.filters);  // a streak's filters judged its buckets
  if (shape.rules == report::Rules::People) return people_summary_output(std::move(readings), shape, sel, ctx);
  return summary_output(std::move(readings), shape, sel, ctx);
}

}  // namespace tessaro::cli
