// The fleet report: one read of every server's accounts, the names of this host's own accounts
// from its panel, and the records written by the format's fleet writer.
#include "cli/fleet.h"

#include <algorithm>
#include <functional>

#include "cli/account_names.h"
#include "db/queries/fleet.h"
#include "report/fleet.h"

namespace tessaro::cli {

std::expected<ReportShape, std::string> fleet_shape(ReportShape shape, std::optional<std::uint32_t> limit) {
  if (shape.order.brell_order || shape.filters.brell_only)
    return std::unexpected(
        "--all-servers reads the QEX figures of every server; the MySQL figures (mysql_cpu, mysql_io) are each "
        "host's own: leave them out of --order-by and --by-usage");
  std::erase_if(shape.columns, [](const report::RequestedColumn& c) { return c.mysql; });
  if (shape.columns.empty())
    return std::unexpected("--all-servers reads the QEX figures of every server: --show names none of them");
  shape.column_set = report::make_column_set(shape.columns);
  shape.qex_wanted = true;
  shape.brell_wanted = false;
  shape.limit = limit.value_or(kFleetTopAccounts);
  return shape;
}

namespace {

db::FleetParams fleet_params(const ReportShape& shape, const TimeRange& range, const FleetRun& run) {
  db::FleetParams p;
  p.from = range.from;
  p.to = range.to;
  p.order_by = shape.order.key;
  p.by_usage = shape.filters.usage;
  p.by_fault = shape.filters.faults;
  p.near_ratio = run.near_ratio;
  p.limit = shape.limit;
  p.uid_ceiling = run.accounts.uid_ceiling();
  return p;
}

}  // namespace

core::RunResult<std::string> fleet_output(const ReportShape& shape, const TimeRange& range, const FleetRun& run) {
  auto rows = db::read_fleet(run.db, fleet_params(shape, range, run));
  if (!rows) return std::unexpected(core::RunError::over("Failed to query QEX history", rows.error()));

  // This host's panel and account database know only its own accounts.
  std::vector<MergedRow> local;
  for (const db::FleetAccountRow& a : rows->accounts)
    if (a.server_id == run.local_server) local.push_back({&a.usage, nullptr, a.usage.id});
  AccountNames names;
  const NameForUid name_for_uid = std::ref(names);
  const AccountInfo info =
      local.empty() ? AccountInfo{} : account_information(local, {}, run.accounts, names, run.warnings);
  const AccountInfo none;
  const NameForUid nameless = [](std::int64_t) { return std::optional<std::string>(); };

  report::ReportInfo about;
  about.kind = report::ReportKind::Fleet;
  about.timestamp = run.timestamp;
  about.from = range.from;
  about.to = range.to;
  about.server_id = run.local_server;
  about.database = run.database;
  about.columns = shape.column_set;
  about.limit = shape.limit;
  for (const db::FleetServerRow& s : rows->servers)
    about.accounts_before_limit += static_cast<std::size_t>(std::max<std::int64_t>(s.totals.accounts, 0));
  const plugins::BrellLimitTable no_limits;
  const auto builder = [&](const AccountInfo& known, NameForUid named) {
    return report::RecordBuilder({about.columns, range.from, range.to, 0, report::MysqlFigures::NotWanted, run.accounts,
                                  known, no_limits, std::move(named)});
  };
  const report::RecordBuilder local_builder = builder(info, name_for_uid);
  const report::RecordBuilder other_builder = builder(none, nameless);
  const report::ServerRecords servers(rows->servers, about);
  const report::FleetAccountRecords accounts(rows->accounts, run.local_server, local_builder, other_builder);
  return run.format.write_fleet(report::FleetReport{about, servers, accounts}, run.write);
}

}  // namespace tessaro::cli
