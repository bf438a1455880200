// The run driver. Each step calls into the subsystem that owns it; the order of the steps and the
// exit behaviour live here, who may see what in cli/access, the assembly steps in cli/assembly.
#include "cli/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <variant>

#include "cli/access.h"
#include "cli/account_names.h"
#include "cli/assembly.h"
#include "cli/columns.h"
#include "cli/output.h"
#include "cli/report.h"
#include "cli/time_range.h"
#include "core/account_id.h"
#include "core/config.h"
#include "core/identity.h"
#include "db/engine/database.h"
#include "db/queries/brell_history.h"
#include "db/queries/usage.h"
#include "plugins/brell_limits.h"
#include "plugins/brell_status.h"

namespace tessaro::cli {
namespace {

using core::RunError;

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

ReportShape report_shape(const Cli& cli) {
  ReportShape s;
  s.columns = expand_columns(cli.show);
  s.qex_wanted = std::any_of(s.columns.begin(), s.columns.end(), [](const auto& c) { return c != kMysqlColumn; });
  // Brell's configuration is looked at only when its column is asked for.
  const bool mysql_column = std::find(s.columns.begin(), s.columns.end(), kMysqlColumn) != s.columns.end();
  s.brell_wanted = mysql_column && plugins::brell_config_present();
  s.order = derive_order(cli.order_by, cli.by_fault);
  s.filters = derive_filters(cli.by_usage, cli.percentage, cli.by_fault, cli.threshold);
  s.limit = cli.limit.value_or(0);
  return s;
}

core::RunResult<Readings> read_usage(db::StatsDb& db, const ReportShape& shape, const Selection& sel) {
  Readings r;
  if (shape.qex_wanted) {
    auto rows = db::history_show(db, qex_params(shape, sel));
    if (!rows) return std::unexpected(RunError::with_context("Failed to query QEX history", rows.error().message()));
    r.qex_rows = std::move(*rows);
  }
  if (shape.brell_wanted) {
    auto rows = db::query_brell_history(db, brell_params(shape, sel));
    if (!rows) return std::unexpected(RunError::with_context("Failed to query brell history", rows.error().message()));
    r.samples = std::move(*rows);
  }
  return r;
}

plugins::BrellLimitTable brell_limits_for(const ReportShape& shape, const std::vector<MergedRow>& merged,
                                          std::optional<std::int64_t> history_of, const AccountInfo& info,
                                          const NameForUid& names) {
  if (!shape.brell_wanted || merged.empty()) return {};
  return plugins::brell_limits(brell_limit_names(merged, history_of, info, names));
}

std::string history_document(const Readings& r, const ReportShape& shape, const Selection& sel,
                             core::AccountIds accounts, core::Caller caller, std::int64_t now) {
  const std::vector<MergedRow> merged = merge_rows(r.qex_rows, r.samples, true, shape.order.brell_order);
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info{};  // a history asks the panel nothing
  const plugins::BrellLimitTable limits = brell_limits_for(shape, merged, sel.single, info, name_for_uid);
  const RecordBuilder builder(shape.columns, sel.width, shape.brell_wanted, accounts, info, limits, name_for_uid);

  DocumentWriter doc("success", now, merged.size() * builder.record_size_hint());
  JsonWriter& w = doc.begin_list("user");
  for (const auto& m : merged) builder.write_history(w, m, *sel.single);
  doc.end_list();
  return doc.finish(plugins::detect_brell_status(caller.privileged()));
}

std::string summary_document(Readings r, const ReportShape& shape, const Selection& sel, core::AccountIds accounts,
                             core::Caller caller, const Directory& directory, std::int64_t now) {
  const SplitRows split = split_resellers(std::move(r.qex_rows), administrators(caller, directory), accounts);
  const std::vector<MergedRow> merged = merge_rows(split.accounts, r.samples, false, shape.order.brell_order);
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info = account_information(merged, split.resellers, accounts, names);
  const plugins::BrellLimitTable limits = brell_limits_for(shape, merged, std::nullopt, info, name_for_uid);
  const RecordBuilder builder(shape.columns, sel.width, shape.brell_wanted, accounts, info, limits, name_for_uid);

  DocumentWriter doc("success", now, (merged.size() + split.resellers.size()) * builder.record_size_hint());
  JsonWriter& w = doc.begin_list("users");
  const std::size_t count = shape.limit == 0 ? merged.size() : std::min<std::size_t>(shape.limit, merged.size());
  for (std::size_t i = 0; i < count; ++i) builder.write_summary(w, merged[i]);
  doc.end_list();
  JsonWriter& rw = doc.begin_list("resellers");
  for (const auto& row : split.resellers) builder.write_reseller(rw, row);
  doc.end_list();
  return doc.finish(plugins::detect_brell_status(caller.privileged()));
}

std::string denial_document(std::string_view text, core::Caller caller, std::int64_t now) {
  return plain_document(text, now, plugins::detect_brell_status(caller.privileged()));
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
  const core::AccountIds accounts(*config);

  const core::Caller caller = core::current_caller();
  const Directory directory = Directory::system();
  auto decided = decide_scope(cli.id, cli.for_reseller, caller, accounts, directory);
  if (const auto* denial = std::get_if<Denial>(&decided)) return denial_document(denial->text, caller, now);
  const ReportScope scope = std::get<ReportScope>(std::move(decided));
  const ReportShape shape = report_shape(cli);

  const auto range = build_time_range(cli.period, join_words(cli.from), join_words(cli.to), kDefaultPeriod, clock);
  if (!range) return std::unexpected(range.error());

  auto db = db::open_database(*config);
  if (!db) return std::unexpected(db.error());
  auto server_id = choose_server_id(config->server_id, cli.server_id, caller);
  if (!server_id) return denial_document(kPermissionDenied, caller, now);

  const auto* single = std::get_if<SingleAccount>(&scope);
  const Selection sel{std::move(*server_id), *range, choose_time_unit(*unit, *range),
                      single ? std::optional(single->id) : std::nullopt, expand_ids(scope, accounts)};
  auto readings = read_usage(*db, shape, sel);
  if (!readings) return std::unexpected(readings.error());
  if (single) return history_document(*readings, shape, sel, accounts, caller, now);
  cross_filter(*readings, shape.filters);
  return summary_document(std::move(*readings), shape, sel, accounts, caller, directory, now);
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int process_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  const Cli cli = parse_command_line(argc, argv);
  if (!cli.json) {
    return status_after_write(write_all(STDOUT_FILENO, "Only JSON mode supported for now", true), kExitNotJson);
  }
  std::string text;
  try {
    auto result = run(cli);
    if (result) {
      text = std::move(*result);
    } else {
      text = plain_document(result.error().message, now_seconds(), plugins::detect_brell_status(core::is_privileged()));
    }
  } catch (const std::exception&) {
    // Nothing below the driver throws by design; an allocation failure still ends in a document.
    text = plain_document("Internal error", now_seconds(), plugins::detect_brell_status(core::is_privileged()));
  }
  // The document goes out in one call where the descriptor allows; a closed reader ends the
  // process through SIGPIPE, any other failure is reported and ends with a failed status.
  return status_after_write(write_all(STDOUT_FILENO, text, true), 0);
}

}  // namespace tessaro::cli
