// The fleet report's records: a server's counts and sums in the report's units, and the top
// list's accounts with the names only this host's own accounts can have.
#include "report/fleet.h"

#include <algorithm>

namespace tessaro::report {

bool collector_stopped(std::int64_t newest, std::int64_t at) {
  std::int64_t age = 0;
  return newest == 0 || __builtin_sub_overflow(at, newest, &age) || age > kStoppedAfter;
}

void ServerRecords::get(std::size_t i, Record& out) const {
  const db::FleetServerRow& row = rows_[i];
  const db::ServerTotals& t = row.totals;
  out.kind = RecordKind::Server;
  out.id = 0;
  out.from = info_.from;
  out.to = info_.to;
  out.username.clear();
  out.domain.clear();
  out.reseller.clear();
  out.name.clear();
  out.server = row.server.server_id;
  const std::int64_t newest = row.server.newest.value_or(0);
  out.counts = {t.accounts,
                t.faulty,
                t.near_limit,
                newest,
                collector_stopped(newest, std::min(info_.to, info_.timestamp)),
                row.server.server_id == info_.server_id};
  out.has_qex_row = t.accounts > 0;
  out.has_mysql = false;
  const auto& columns = info_.columns.columns;
  out.figures.assign(columns.size(), ColumnFigures{});
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const db::Resource* r = columns[c].resource;
    if (r == nullptr) continue;
    ColumnFigures& f = out.figures[c];
    f.faults = saturating_i64(t.sums.*(r->faults));
    if (!Record::summed(columns[c])) continue;
    f.usage = Number::of(t.sums.*(r->average) * r->report_scale);
    f.limit = Number::of(t.sums.*(r->limit) * r->report_scale);
  }
}

void FleetAccountRecords::get(std::size_t i, Record& out) const {
  const db::FleetAccountRow& row = rows_[i];
  const MergedRow merged{&row.usage, nullptr, row.usage.id};
  (row.server_id == local_server_ ? local_ : other_).summary(merged, out);
  out.kind = RecordKind::FleetAccount;
  out.server = row.server_id;
}

}  // namespace tessaro::report
