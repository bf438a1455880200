// The fault times from one statement over the raw and the hourly rows of the accounts asked for,
// which the (id, server_id, created) index of each table serves.
#include "db/queries/fault_times.h"

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/queries/resources.h"
#include "db/queries/statement.h"

namespace tessaro::db {
namespace {

// "(cpu_fault > 0 OR mep_fault > 0 OR ...)": a row in which one of the limits was hit.
std::string any_fault(const std::vector<const Resource*>& resources) {
  std::string out = "(";
  for (const Resource* r : resources) {
    if (out.size() > 1) out += " OR ";
    fmt::format_to(std::back_inserter(out), "{} > 0", r->fault_column);
  }
  return out + ")";
}

}  // namespace

std::string fault_times_text(const FaultQuery& q) {
  const std::string accounts = fmt::format("id IN ({})", fmt::join(q.ids, ","));
  const std::string faults = any_fault(q.resources);
  const auto& span = q.span;
  std::string text = fmt::format(
      "SELECT id, MIN(first), MAX(last) FROM (SELECT id, MIN(created) AS first, MAX(created) AS last FROM {} WHERE "
      "{} AND server_id = {} AND {}",
      kRawTable, accounts, kServerIdMarker, window_condition(q.from, q.to));
  if (span) fmt::format_to(std::back_inserter(text), " AND NOT ({})", span_condition(*span));
  fmt::format_to(std::back_inserter(text), " AND {} GROUP BY id", faults);
  if (span) {
    fmt::format_to(std::back_inserter(text),
                   " UNION ALL SELECT id, MIN(created) - {} AS first, MAX(created) AS last FROM {} WHERE {} AND "
                   "server_id = {} AND {} AND {} GROUP BY id",
                   kHourSeconds - 1, kHourlyTable, accounts, kServerIdMarker, span_condition(*span), faults);
  }
  text += ") AS f GROUP BY id";
  return text;
}

core::Result<std::unordered_map<std::int64_t, FaultTimes>> find_fault_times(StatsDb& db, const FaultQuery& query) {
  std::unordered_map<std::int64_t, FaultTimes> out;
  if (query.ids.empty() || query.resources.empty()) return out;
  auto rows = run_statement(db, finish_statement(db.type(), fault_times_text(query), query.server_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->column_count() < 3) return out;
  for (std::size_t r = 0; r < rows->row_count(); ++r) {
    const auto id = core::parse_i64(rows->value(r, 0));
    const auto first = core::parse_i64(rows->value(r, 1));
    const auto last = core::parse_i64(rows->value(r, 2));
    if (id && first && last) out[*id] = {std::max(query.from, *first), *last};
  }
  return out;
}

}  // namespace tessaro::db
