// The run driver. Each step calls into the subsystem that owns it; the order of the steps, the
// scope rules and the exit behaviour live here.
#include "cli/run.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "cli/columns.h"
#include "cli/report.h"
#include "cli/time_range.h"
#include "core/brell_status.h"
#include "core/config.h"
#include "core/identity.h"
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

std::int64_t real_uid() { return static_cast<std::int64_t>(getuid()); }

/// The container that holds a reseller's own limits: (uid + ceiling) mod 2^32, 0 -> 4294967295.
std::int64_t reseller_container_id(std::uint32_t uid, std::int64_t ceiling) {
  if (uid == 0) return 4294967295;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(uid) + static_cast<std::uint64_t>(ceiling)) % 4294967296ULL);
}

void append_unique(std::vector<std::int64_t>& list, std::int64_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

/// Who may see what: the caller's identity, --for-reseller and --id.
std::variant<ReportScope, Denial> decide_scope(const Cli& cli, std::int64_t ceiling) {
  if (!core::in_initial_user_namespace()) return Denial{std::string(kPermissionDenied)};
  if (real_uid() != 0 || !core::in_initial_user_namespace()) return ReportScope{SingleAccount{real_uid()}};
  if (cli.for_reseller) {
    const std::string& reseller = *cli.for_reseller;
    std::vector<std::int64_t> list;
    if (auto names = plugins::reseller_users(reseller)) {
      for (const auto& name : *names)
        if (auto uid = core::uid_for_user_name(name)) list.push_back(*uid);
    }
    if (auto uid = core::uid_for_user_name(reseller)) append_unique(list, *uid);
    if (auto uid = core::uid_for_user_name(reseller)) append_unique(list, reseller_container_id(*uid, ceiling));
    if (cli.id) {
      if (std::find(list.begin(), list.end(), *cli.id) != list.end()) return ReportScope{SingleAccount{*cli.id}};
      return Denial{fmt::format("Permission denied. User with id {} does not belong reseller `{}`", *cli.id, reseller)};
    }
    return ReportScope{AccountList{std::move(list)}};
  }
  if (cli.id) return ReportScope{SingleAccount{*cli.id}};
  return ReportScope{AllAccounts{}};
}

/// Account names from the account database, looked up once per id within a run.
class NameCache {
 public:
  std::optional<std::string> operator()(std::int64_t id) {
    if (!is_uid(id)) return std::nullopt;
    auto [it, inserted] = cache_.try_emplace(id);
    if (inserted) it->second = core::user_name_for_uid(static_cast<std::uint32_t>(id));
    return it->second;
  }

  /// Many ids: one pass over the account database instead of one search per id (a lookup by
  /// id reads the account file from its start each time). Ids the pass misses are still looked
  /// up one by one later.
  void prefetch(const std::vector<std::int64_t>& ids) {
    constexpr std::size_t kOneByOne = 32;
    std::unordered_set<std::uint32_t> wanted;
    for (const std::int64_t id : ids)
      if (is_uid(id) && !cache_.contains(id)) wanted.insert(static_cast<std::uint32_t>(id));
    if (wanted.size() <= kOneByOne) return;
    for (auto& [uid, name] : core::user_names_for_uids(wanted)) cache_.emplace(uid, std::move(name));
  }

 private:
  static bool is_uid(std::int64_t id) { return id >= 0 && id <= 4294967295; }

  std::unordered_map<std::int64_t, std::optional<std::string>> cache_;
};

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
    if (auto ok = validate_field_choice(*c.value, c.option, c.accepted); !ok) return std::unexpected(RunError::plain(ok.error()));
  }
  return {};
}

template <class T, class Key>
std::unordered_set<std::int64_t> key_set(const std::vector<T>& items, Key key) {
  std::unordered_set<std::int64_t> s;
  s.reserve(items.size());
  for (const auto& i : items) s.insert(key(i));
  return s;
}

/// The QEX statement's inputs; filters apply to summaries only, the limit to the QEX order only.
db::QueryParams qex_params(const Cli& cli, const std::string& server_id, const TimeRange& range, std::int64_t width,
                           const std::string& alias, const OrderChoice& order, const UsageChoice& usage,
                           const ReportScope& scope, const std::optional<std::vector<std::int64_t>>& ids) {
  db::QueryParams params;
  params.server_id = server_id;
  params.from = range.from;
  params.to = range.to;
  params.time_unit = width;
  params.order_by = alias;
  params.ids = ids;
  params.limit = order.brell_order ? 0 : cli.limit.value_or(0);
  if (const auto* single = std::get_if<SingleAccount>(&scope)) {
    params.id = single->id;
    return params;
  }
  if (usage.kind == UsageChoice::Kind::Qex) {
    params.by_usage = std::vector<std::string>{usage.field};
    params.usage_ratio = static_cast<double>(cli.percentage) / 100.0;
  }
  if (cli.by_fault) {
    params.by_fault = std::vector<std::string>{*cli.by_fault};
    params.fault_threshold = static_cast<double>(cli.threshold);
  }
  return params;
}

/// Each source keeps only the accounts that the other source's filter let through.
void cross_filter(std::vector<db::UsageRecord>& qex_rows, std::vector<db::BrellSample>& samples,
                  const UsageChoice& usage, bool by_fault) {
  const auto qex_ids = key_set(qex_rows, [](const db::UsageRecord& r) { return r.id; });
  const auto brell_ids = key_set(samples, [](const db::BrellSample& s) { return s.uid; });
  if (usage.kind == UsageChoice::Kind::Brell)
    std::erase_if(qex_rows, [&](const db::UsageRecord& r) { return !brell_ids.contains(r.id); });
  if (usage.kind == UsageChoice::Kind::Qex || by_fault)
    std::erase_if(samples, [&](const db::BrellSample& s) { return !qex_ids.contains(s.uid); });
}

}  // namespace

core::RunResult<std::string> run(const Cli& cli) {
  const TimeContext clock;
  const std::int64_t now = clock.now();

  const auto unit = parse_time_unit(cli.time_unit);
  if (!unit) return std::unexpected(unit.error());
  if (auto ok = check_choices(cli); !ok) return std::unexpected(ok.error());

  const auto config = core::load_config();
  if (!config) return std::unexpected(RunError::with_context("Failed to load config", config.error().message()));
  const std::int64_t ceiling = core::uid_ceiling(*config);

  auto decided = decide_scope(cli, ceiling);
  if (auto* denial = std::get_if<Denial>(&decided)) return plain_document(denial->text, now, core::detect_brell_status());
  const ReportScope scope = std::get<ReportScope>(std::move(decided));
  const auto* single_scope = std::get_if<SingleAccount>(&scope);
  const bool single = single_scope != nullptr;

  const ColumnList columns = expand_columns(cli.show);
  const bool qex_wanted = std::any_of(columns.begin(), columns.end(), [](const auto& c) { return c != "mysql"; });
  const bool mysql_column = std::find(columns.begin(), columns.end(), "mysql") != columns.end();
  const bool brell_wanted = mysql_column && core::brell_config_present();

  const OrderChoice order = derive_order(cli.order_by, cli.by_fault);
  const std::string alias = order.brell_order ? std::string("aCPU") : order_alias(order.key);
  const UsageChoice usage = derive_usage(cli.by_usage);
  const std::uint32_t limit = cli.limit.value_or(0);

  const auto range = build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock);
  if (!range) return std::unexpected(range.error());
  const std::int64_t width = choose_time_unit(*unit, *range);

  auto db = db::open_database(*config);
  if (!db) return std::unexpected(db.error());

  const auto server_id = core::choose_server_id(config->server_id, cli.server_id);
  if (!server_id) return plain_document(kPermissionDenied, now, core::detect_brell_status());

  std::optional<std::vector<std::int64_t>> ids;
  if (const auto* list = std::get_if<AccountList>(&scope)) {
    ids.emplace(list->ids);
    for (const std::int64_t id : list->ids) ids->push_back(id + ceiling);
  }

  std::vector<db::UsageRecord> qex_rows;
  if (qex_wanted) {
    auto rows = db::history_show(*db, qex_params(cli, *server_id, *range, width, alias, order, usage, scope, ids));
    if (!rows) return std::unexpected(RunError::with_context("Failed to query QEX history", rows.error().message()));
    qex_rows = std::move(*rows);
  }

  std::vector<db::BrellSample> samples;
  if (brell_wanted) {
    db::BrellQueryParams params;
    if (single) params.uid = single_scope->id;
    params.server_id = *server_id;
    params.uids = ids;
    params.from = range->from;
    params.to = range->to;
    params.limit = order.brell_order ? limit : 0;
    auto rows = db::query_brell_history(*db, params);
    if (!rows) return std::unexpected(RunError::with_context("Failed to query brell history", rows.error().message()));
    samples = std::move(*rows);
  }

  if (!single) cross_filter(qex_rows, samples, usage, cli.by_fault.has_value());

  std::unordered_set<std::int64_t> admins;
  if (real_uid() == 0 && core::in_initial_user_namespace() && !single) {
    if (auto names = plugins::panel_admins()) {
      for (const auto& name : *names)
        if (auto uid = core::uid_for_user_name(name)) admins.insert(*uid);
    }
  }

  std::vector<db::UsageRecord> account_rows, reseller_rows;
  if (single) {
    account_rows = std::move(qex_rows);
  } else {
    for (auto& row : qex_rows) {
      if (admins.contains(owner_id(row.id, ceiling))) continue;
      (is_reseller_container(row.id, ceiling) ? reseller_rows : account_rows).push_back(std::move(row));
    }
  }
  const std::vector<MergedRow> merged = merge_rows(account_rows, samples, single, order.brell_order);

  UserInfoByUid by_uid;
  DomainResellerByName by_name;
  NameCache names;
  if (!single) {
    // The panel is asked by the rows' keys and the resellers' own ids; the account database by owner.
    std::vector<std::int64_t> info_ids, owners;
    info_ids.reserve(merged.size() + reseller_rows.size());
    owners.reserve(merged.size() + reseller_rows.size());
    for (const auto& m : merged) {
      info_ids.push_back(m.key);
      owners.push_back(owner_id(m.key, ceiling));
    }
    for (const auto& r : reseller_rows) {
      info_ids.push_back(owner_id(r.id, ceiling));
      owners.push_back(owner_id(r.id, ceiling));
    }
    if (!info_ids.empty()) {
      if (auto info = plugins::user_info(info_ids)) {
        for (auto& u : info->users) {
          by_name[u.username] = {u.domain, u.reseller};
          by_uid[u.uid] = std::move(u);
        }
      }
    }
    names.prefetch(owners);
  }
  plugins::BrellLimitTable limits;
  RecordBuilder builder(columns, width, brell_wanted, ceiling, by_uid, by_name, limits, std::ref(names));
  if (brell_wanted && !merged.empty()) {
    // One name per account; the helper answers by name, so repeats would add nothing.
    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (const auto& m : merged) {
      std::string name = builder.limits_name(single ? single_scope->id : m.key, single);
      if (!name.empty() && seen.insert(name).second) wanted.push_back(std::move(name));
    }
    limits = plugins::brell_limits(wanted);
  }

  DocumentWriter doc("success", now, (merged.size() + reseller_rows.size()) * builder.record_size_hint());
  if (single) {
    JsonWriter& w = doc.begin_list("user");
    for (const auto& m : merged) builder.write_history(w, m, single_scope->id);
    doc.end_list();
  } else {
    JsonWriter& w = doc.begin_list("users");
    const std::size_t count = limit == 0 ? merged.size() : std::min<std::size_t>(limit, merged.size());
    for (std::size_t i = 0; i < count; ++i) builder.write_summary(w, merged[i]);
    doc.end_list();
    JsonWriter& rw = doc.begin_list("resellers");
    for (const auto& r : reseller_rows) builder.write_reseller(rw, r);
    doc.end_list();
  }
  return doc.finish(core::detect_brell_status());
}

namespace {

/// Writes the text and a line feed in one go, without copying a large document to append the
/// line feed; a closed standard output ends the process through SIGPIPE.
void write_line(std::string_view text) {
  char lf = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lf, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int process_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  const Cli cli = parse_command_line(argc, argv);
  if (!cli.json) {
    write_line("Only JSON mode supported for now");
    return 255;
  }
  std::string text;
  try {
    auto result = run(cli);
    if (result) {
      text = std::move(*result);
    } else {
      text = plain_document(result.error().message, now_seconds(), core::detect_brell_status());
    }
  } catch (const std::exception&) {
    // Nothing below the driver throws by design; an allocation failure still ends in a document.
    text = plain_document("Internal error", now_seconds(), core::detect_brell_status());
  }
  write_line(text);
  return 0;
}

}  // namespace tessaro::cli
