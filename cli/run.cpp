// The run driver. Each step calls into the subsystem that owns it; the order of the steps, the
// scope rules and the exit behaviour live here.
#include "cli/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <unordered_set>
#include <variant>

#include "cli/account_names.h"
#include "cli/columns.h"
#include "cli/output.h"
#include "cli/report.h"
#include "cli/time_range.h"
#include "core/account_batch.h"
#include "core/account_id.h"
#include "core/brell_status.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/posix.h"
#include "db/engine/database.h"
#include "db/queries/brell_history.h"
#include "db/queries/usage.h"
#include "plugins/brell_limits.h"
#include "plugins/panel_helper.h"

namespace tessaro::cli {
namespace {

using core::RunError;

struct AllAccounts {};
struct SingleAccount {
  std::int64_t id;
};
struct AccountList {
  std::vector<std::int64_t> ids;
};
using ReportScope = std::variant<AllAccounts, SingleAccount, AccountList>;

struct Denial {
  std::string text;
};

constexpr std::string_view kPermissionDenied = "Permission denied";

std::int64_t real_uid() { return static_cast<std::int64_t>(::getuid()); }

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

/// The accounts a reseller may see: the panel's list of its users (a repeated id stays
/// repeated), then its own uid and its own container.
std::vector<std::int64_t> reseller_accounts(const std::string& reseller, core::AccountIds accounts) {
  std::vector<std::int64_t> list;
  if (auto names = plugins::reseller_users(reseller)) {
    const auto uids = core::uids_for_names(*names);
    for (const auto& name : *names)
      if (const auto it = uids.find(name); it != uids.end()) list.push_back(it->second);
  }
  if (auto uid = core::uid_for_user_name(reseller)) {
    for (const std::int64_t own : {std::int64_t{*uid}, accounts.container_of(*uid)})
      if (!contains(list, own)) list.push_back(own);
  }
  return list;
}

/// Who may see what: the caller's identity, --for-reseller and --id.
std::variant<ReportScope, Denial> decide_scope(const Cli& cli, core::AccountIds accounts) {
  if (!core::in_initial_user_namespace()) return Denial{std::string(kPermissionDenied)};
  // An ordinary user always gets the history of its own account, whatever it asked for.
  if (!core::is_privileged()) return ReportScope{SingleAccount{real_uid()}};
  if (!cli.for_reseller) return cli.id ? ReportScope{SingleAccount{*cli.id}} : ReportScope{AllAccounts{}};
  std::vector<std::int64_t> list = reseller_accounts(*cli.for_reseller, accounts);
  if (!cli.id) return ReportScope{AccountList{std::move(list)}};
  if (contains(list, *cli.id)) return ReportScope{SingleAccount{*cli.id}};
  return Denial{
      fmt::format("Permission denied. User with id {} does not belong reseller `{}`", *cli.id, *cli.for_reseller)};
}

core::RunResult<void> check_choices(const Cli& cli) {
  const struct {
    const std::optional<std::string>& value;
    std::string_view option;
    std::span<const std::string_view> accepted;
  } checks[] = {
      {cli.by_fault, "--by-fault", FAULT_FIELDS},
      {cli.by_usage, "--by-usage", USAGE_FIELDS},
      {cli.order_by, "--order-by", ORDER_FIELDS},
  };
  for (const auto& c : checks) {
    if (!c.value) continue;
    if (auto ok = validate_field_choice(*c.value, c.option, c.accepted); !ok)
      return std::unexpected(RunError::plain(ok.error()));
  }
  return {};
}

/// What the command line asks of the report: columns, sources, order, filters and limit.
struct ReportShape {
  ColumnList columns;
  bool qex_wanted = false;    // a column other than "mysql"
  bool brell_wanted = false;  // the "mysql" column on a server with brell configured
  OrderChoice order;
  std::string order_alias;
  UsageChoice usage;
  std::uint32_t limit = 0;
};

ReportShape report_shape(const Cli& cli) {
  ReportShape s;
  s.columns = expand_columns(cli.show);
  s.qex_wanted = std::any_of(s.columns.begin(), s.columns.end(), [](const auto& c) { return c != kMysqlColumn; });
  // Brell's configuration is looked at only when its column is asked for.
  const bool mysql_column = std::find(s.columns.begin(), s.columns.end(), kMysqlColumn) != s.columns.end();
  s.brell_wanted = mysql_column && core::brell_config_present();
  s.order = derive_order(cli.order_by, cli.by_fault);
  s.order_alias = s.order.brell_order ? std::string(db::kDefaultOrderAlias) : order_alias(s.order.key);
  s.usage = derive_usage(cli.by_usage);
  s.limit = cli.limit.value_or(0);
  return s;
}

/// What both queries select: the server, the window and the accounts.
struct Selection {
  std::string server_id;
  TimeRange range;
  std::int64_t width = 0;
  std::optional<std::int64_t> single;            // one account's history
  std::optional<std::vector<std::int64_t>> ids;  // a list scope's ids, absent for all accounts
};

/// A list scope reaches each account also in the other place: its id plus the uid ceiling.
std::optional<std::vector<std::int64_t>> expand_ids(const ReportScope& scope, core::AccountIds accounts) {
  const auto* list = std::get_if<AccountList>(&scope);
  if (list == nullptr) return std::nullopt;
  std::vector<std::int64_t> ids = list->ids;
  for (const std::int64_t id : list->ids) ids.push_back(accounts.shifted(id));
  return ids;
}

/// The QEX statement's inputs; filters apply to summaries only, the limit to the QEX order only.
db::QueryParams qex_params(const Cli& cli, const ReportShape& shape, const Selection& sel) {
  db::QueryParams params;
  params.id = sel.single;
  params.server_id = sel.server_id;
  params.from = sel.range.from;
  params.to = sel.range.to;
  params.time_unit = sel.width;
  params.order_by = shape.order_alias;
  params.ids = sel.ids;
  params.limit = shape.order.brell_order ? 0 : shape.limit;
  if (sel.single) return params;
  if (shape.usage.kind == UsageChoice::Kind::Qex) {
    params.by_usage = std::vector<std::string>{shape.usage.field};
    params.usage_ratio = static_cast<double>(cli.percentage) / 100.0;
  }
  if (cli.by_fault) {
    params.by_fault = std::vector<std::string>{*cli.by_fault};
    params.fault_threshold = static_cast<double>(cli.threshold);
  }
  return params;
}

db::BrellQueryParams brell_params(const ReportShape& shape, const Selection& sel) {
  db::BrellQueryParams params;
  params.uid = sel.single;
  params.server_id = sel.server_id;
  params.uids = sel.ids;
  params.from = sel.range.from;
  params.to = sel.range.to;
  params.limit = shape.order.brell_order ? shape.limit : 0;
  return params;
}

struct Readings {
  std::vector<db::UsageRecord> qex_rows;
  std::vector<db::BrellSample> samples;
};

core::RunResult<Readings> read_usage(db::StatsDb& db, const Cli& cli, const ReportShape& shape, const Selection& sel,
                                     const db::Evaluation& how) {
  Readings r;
  if (shape.qex_wanted) {
    auto rows = db::history_show(db, qex_params(cli, shape, sel), how);
    if (!rows) return std::unexpected(RunError::with_context("Failed to query QEX history", rows.error().message()));
    r.qex_rows = std::move(*rows);
  }
  if (shape.brell_wanted) {
    auto rows = db::query_brell_history(db, brell_params(shape, sel), how);
    if (!rows) return std::unexpected(RunError::with_context("Failed to query brell history", rows.error().message()));
    r.samples = std::move(*rows);
  }
  return r;
}

template <class T, class Key>
std::unordered_set<std::int64_t> key_set(const std::vector<T>& items, Key key) {
  std::unordered_set<std::int64_t> s;
  s.reserve(items.size());
  for (const auto& i : items) s.insert(key(i));
  return s;
}

/// Each source keeps only the accounts that the other source's filter let through.
void cross_filter(Readings& r, const UsageChoice& usage, bool by_fault) {
  const auto qex_ids = key_set(r.qex_rows, [](const db::UsageRecord& row) { return row.id; });
  const auto brell_ids = key_set(r.samples, [](const db::BrellSample& s) { return s.uid; });
  if (usage.kind == UsageChoice::Kind::Brell)
    std::erase_if(r.qex_rows, [&](const db::UsageRecord& row) { return !brell_ids.contains(row.id); });
  if (usage.kind == UsageChoice::Kind::Qex || by_fault)
    std::erase_if(r.samples, [&](const db::BrellSample& s) { return !qex_ids.contains(s.uid); });
}

/// The panel's administrators as user ids; their accounts never appear in a summary.
std::unordered_set<std::int64_t> find_admins() {
  std::unordered_set<std::int64_t> admins;
  if (!core::is_privileged()) return admins;
  if (auto names = plugins::panel_admins()) {
    for (const auto& [name, uid] : core::uids_for_names(*names)) admins.insert(uid);
  }
  return admins;
}

struct SplitRows {
  std::vector<db::UsageRecord> accounts;
  std::vector<db::UsageRecord> resellers;  // reseller containers
};

/// Drops the administrators' rows and sets the reseller containers apart, keeping the order.
SplitRows split_resellers(std::vector<db::UsageRecord> rows, const std::unordered_set<std::int64_t>& admins,
                          core::AccountIds accounts) {
  // Accounts stay in the rows' own storage (a report can hold hundreds of thousands); only the
  // few resellers move out.
  SplitRows split;
  auto kept = rows.begin();
  for (auto& row : rows) {
    if (admins.contains(accounts.owner(row.id))) continue;
    if (accounts.is_reseller_container(row.id)) {
      split.resellers.push_back(std::move(row));
    } else {
      if (&*kept != &row) *kept = std::move(row);
      ++kept;
    }
  }
  rows.erase(kept, rows.end());
  split.accounts = std::move(rows);
  return split;
}

/// The panel's answers for the rows' keys and the resellers' own ids; the account database's
/// names of their owners are read in one pass.
AccountInfo account_information(const std::vector<MergedRow>& merged, const std::vector<db::UsageRecord>& resellers,
                                core::AccountIds accounts, AccountNames& names) {
  std::vector<std::int64_t> info_ids;
  std::vector<std::int64_t> owners;
  info_ids.reserve(merged.size() + resellers.size());
  owners.reserve(merged.size() + resellers.size());
  for (const auto& m : merged) {
    info_ids.push_back(m.key);
    owners.push_back(accounts.owner(m.key));
  }
  for (const auto& r : resellers) {
    info_ids.push_back(accounts.owner(r.id));
    owners.push_back(accounts.owner(r.id));
  }
  AccountInfo info;
  if (!info_ids.empty()) {
    if (auto answer = plugins::user_info(info_ids)) {
      for (auto& u : answer->users) {
        info.by_name[u.username] = {u.domain, u.reseller};
        info.by_uid[u.uid] = std::move(u);
      }
    }
  }
  names.prefetch(owners);
  return info;
}

/// The brell limits of the rows' accounts, asked once per user name. A history asks for its
/// one account.
plugins::BrellLimitTable brell_limits_for(const std::vector<MergedRow>& merged, std::optional<std::int64_t> history_of,
                                          const AccountInfo& info, const NameForUid& names) {
  std::vector<std::string> wanted;
  std::unordered_set<std::string> seen;
  for (const auto& m : merged) {
    std::string name = limits_user_name(history_of.value_or(m.key), history_of.has_value(), info, names);
    if (!name.empty() && seen.insert(name).second) wanted.push_back(std::move(name));
  }
  return plugins::brell_limits(wanted);
}

std::string history_document(Readings r, const ReportShape& shape, const Selection& sel, core::AccountIds accounts,
                             std::int64_t now) {
  const std::vector<MergedRow> merged = merge_rows(r.qex_rows, r.samples, true, shape.order.brell_order);
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info{};  // a history asks the panel nothing
  const plugins::BrellLimitTable limits = shape.brell_wanted && !merged.empty()
                                              ? brell_limits_for(merged, sel.single, info, name_for_uid)
                                              : plugins::BrellLimitTable{};
  const RecordBuilder builder(shape.columns, sel.width, shape.brell_wanted, accounts, info, limits, name_for_uid);

  DocumentWriter doc("success", now, merged.size() * builder.record_size_hint());
  JsonWriter& w = doc.begin_list("user");
  // Unless brell samples set the order, the buckets are written in the records' own order: the
  // records' memory goes back as the document grows, so a long history is not held twice.
  core::SpentPages spent(r.qex_rows.data(), r.qex_rows.size() * sizeof(db::UsageRecord));
  for (const auto& m : merged) {
    builder.write_history(w, m, *sel.single);
    if (!shape.order.brell_order && m.qex != nullptr) spent.release_before(m.qex);
  }
  doc.end_list();
  return doc.finish(core::detect_brell_status());
}

std::string summary_document(Readings r, const ReportShape& shape, const Selection& sel, core::AccountIds accounts,
                             std::int64_t now) {
  const SplitRows split = split_resellers(std::move(r.qex_rows), find_admins(), accounts);
  const std::vector<MergedRow> merged = merge_rows(split.accounts, r.samples, false, shape.order.brell_order);
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info = account_information(merged, split.resellers, accounts, names);
  const plugins::BrellLimitTable limits = shape.brell_wanted && !merged.empty()
                                              ? brell_limits_for(merged, std::nullopt, info, name_for_uid)
                                              : plugins::BrellLimitTable{};
  const RecordBuilder builder(shape.columns, sel.width, shape.brell_wanted, accounts, info, limits, name_for_uid);

  DocumentWriter doc("success", now, (merged.size() + split.resellers.size()) * builder.record_size_hint());
  JsonWriter& w = doc.begin_list("users");
  const std::size_t count = shape.limit == 0 ? merged.size() : std::min<std::size_t>(shape.limit, merged.size());
  for (std::size_t i = 0; i < count; ++i) builder.write_summary(w, merged[i]);
  doc.end_list();
  JsonWriter& rw = doc.begin_list("resellers");
  for (const auto& row : split.resellers) builder.write_reseller(rw, row);
  doc.end_list();
  return doc.finish(core::detect_brell_status());
}

std::string denial_document(std::string_view text, std::int64_t now) {
  return plain_document(text, now, core::detect_brell_status());
}

}  // namespace

core::RunResult<std::string> run(const Cli& cli, const db::Evaluation& how) {
  const TimeContext clock;
  const std::int64_t now = clock.now();

  const auto unit = parse_time_unit(cli.time_unit);
  if (!unit) return std::unexpected(unit.error());
  if (auto ok = check_choices(cli); !ok) return std::unexpected(ok.error());

  const auto config = core::load_config();
  if (!config) return std::unexpected(RunError::with_context("Failed to load config", config.error().message()));
  const core::AccountIds accounts(*config);

  auto decided = decide_scope(cli, accounts);
  if (const auto* denial = std::get_if<Denial>(&decided)) return denial_document(denial->text, now);
  const ReportScope scope = std::get<ReportScope>(std::move(decided));
  const ReportShape shape = report_shape(cli);

  const auto range = build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock);
  if (!range) return std::unexpected(range.error());

  auto db = db::open_database(*config);
  if (!db) return std::unexpected(db.error());
  auto server_id = core::choose_server_id(config->server_id, cli.server_id);
  if (!server_id) return denial_document(kPermissionDenied, now);

  const auto* single = std::get_if<SingleAccount>(&scope);
  const Selection sel{std::move(*server_id), *range, choose_time_unit(*unit, *range),
                      single ? std::optional(single->id) : std::nullopt, expand_ids(scope, accounts)};
  db::Evaluation evaluation = how;
  evaluation.threads = config->report_threads;
  auto readings = read_usage(*db, cli, shape, sel, evaluation);
  if (!readings) return std::unexpected(readings.error());
  if (single) return history_document(std::move(*readings), shape, sel, accounts, now);
  cross_filter(*readings, shape.usage, cli.by_fault.has_value());
  return summary_document(std::move(*readings), shape, sel, accounts, now);
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int process_main(int argc, char** argv, const db::Evaluation& how) {
  std::signal(SIGPIPE, SIG_DFL);
  const Cli cli = parse_command_line(argc, argv);
  if (!cli.json) {
    return status_after_write(write_all(STDOUT_FILENO, "Only JSON mode supported for now", true), kExitNotJson);
  }
  std::string text;
  try {
    auto result = run(cli, how);
    if (result) {
      text = std::move(*result);
    } else {
      text = plain_document(result.error().message, now_seconds(), core::detect_brell_status());
    }
  } catch (const std::exception&) {
    // Nothing below the driver throws by design; an allocation failure still ends in a document.
    text = plain_document("Internal error", now_seconds(), core::detect_brell_status());
  }
  // The document goes out in one call where the descriptor allows; a closed reader ends the
  // process through SIGPIPE, any other failure is reported and ends with a failed status.
  return status_after_write(write_all(STDOUT_FILENO, text, true), 0);
}

}  // namespace tessaro::cli
