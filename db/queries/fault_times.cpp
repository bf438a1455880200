// The fault times from one statement over the raw and the hourly rows of the accounts asked for,
// which the (id, server_id, created) index of each table serves.
#include "db/queries/fault_times.h"

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/queries/resources.h"
#include "db/queries/statement.h"

namespace tessaro::db {
namespace {

constexpr std::size_t kAccountsPerStatement = 400;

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
  const std::string faults = any_fault(q.resources);
  std::string accounts;
  for (const std::int64_t id : q.ids)
    fmt::format_to(std::back_inserter(accounts), "{}SELECT {} AS id", accounts.empty() ? "" : " UNION ALL ", id);
  // The earliest or the latest faulting row of one table part: an index walk that stops there.
  const auto edge = [&](std::string_view table, const std::string& range, std::string_view order) {
    return fmt::format(
        "(SELECT created FROM {} WHERE id = a.id AND server_id = {} AND {} AND {} ORDER BY created {} "
        "LIMIT 1)",
        table, kServerIdMarker, range, faults, order);
  };
  std::string text = "SELECT a.id";
  if (!q.span) {
    const std::string window = window_condition(q.from, q.to);
    fmt::format_to(std::back_inserter(text), ", {}, {}", edge(kRawTable, window, "ASC"),
                   edge(kRawTable, window, "DESC"));
  } else {
    // Raw rows before the span, the span's hourly rows, raw rows after it, in time order: the
    // first part with a fault answers (COALESCE reads the next part only when it must).
    const std::string before = created_between({q.from, true}, {q.span->start, false});
    const std::string after = created_between({q.span->end, false}, {q.to, false});
    const std::string span = span_condition(*q.span);
    fmt::format_to(std::back_inserter(text), ", COALESCE({}, {} - {}, {}), COALESCE({}, {}, {})",
                   edge(kRawTable, before, "ASC"), edge(kHourlyTable, span, "ASC"), kHourTail,
                   edge(kRawTable, after, "ASC"), edge(kRawTable, after, "DESC"), edge(kHourlyTable, span, "DESC"),
                   edge(kRawTable, before, "DESC"));
  }
  fmt::format_to(std::back_inserter(text), " FROM ({}) AS a", accounts);
  return text;
}

core::Result<std::unordered_map<std::int64_t, FaultTimes>> find_fault_times(StatsDb& db, const FaultQuery& query) {
  std::unordered_map<std::int64_t, FaultTimes> out;
  if (query.ids.empty() || query.resources.empty()) return out;
  // The accounts go in parts: SQLite takes at most 500 terms in one compound SELECT.
  FaultQuery part = query;
  for (std::size_t at = 0; at < query.ids.size(); at += kAccountsPerStatement) {
    const auto first = query.ids.begin() + static_cast<std::ptrdiff_t>(at);
    part.ids.assign(first, first + static_cast<std::ptrdiff_t>(std::min(kAccountsPerStatement, query.ids.size() - at)));
    auto rows = run_statement(db, finish_statement(db.type(), fault_times_text(part), query.server_id));
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->column_count() < 3) continue;
    for (std::size_t r = 0; r < rows->row_count(); ++r) {
      const auto id = core::parse_i64(rows->value(r, 0));
      const auto when = core::parse_i64(rows->value(r, 1));
      const auto last = core::parse_i64(rows->value(r, 2));
      if (id && when && last) out[*id] = {std::max(query.from, *when), *last};  // an hour no earlier than the window
    }
  }
  return out;
}

}  // namespace tessaro::db
