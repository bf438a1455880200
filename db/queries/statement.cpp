// SQL text of the summary and history statements, their shared select list and the finishing step.
#include "db/queries/statement.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/numbers.h"
#include "core/db_type.h"
#include "core/text.h"

namespace tessaro::db {
namespace {

// Appends the placeholder of the number-th bound value (counting from 1).
void append_placeholder(std::string& out, core::Placeholder placeholder, std::size_t number) {
  if (placeholder == core::Placeholder::Question) {
    // Question marks are matched by position, so the binds must be stored in the order their
    // markers appear in the text.
    out += '?';
  } else {
    out += '$';
    out += std::to_string(number);
  }
}

// The average's numerator in the dialect of the backend.
void append_numerator(std::string& out, DbType db_type, std::string_view usage, bool weighted) {
  // The dialect's wrapping makes the sum a floating-point value. Without it SQLite would divide
  // two integers and drop the fraction, giving 2 for 5 / 2.
  const core::BackendKind& dialect = core::backend_kind(db_type);
  out += dialect.numerator_open;
  out += "SUM(";
  out += usage;
  out += weighted ? " * time)" : ")";
  out += dialect.numerator_close;
}

void append_limit_expr(std::string& out, std::string_view limit) {
  // One row with limit 0 makes the whole result 0: limits 50 and 100 give 100, limits 0 and 100
  // give 0. If all limits are NULL, the comparison is not true and the result is 0 as well.
  fmt::format_to(std::back_inserter(out), "CASE WHEN MIN({0}) > 0 THEN MAX({0}) ELSE 0 END", limit);
}

std::string summary_divisor(const QueryParams& p) {
  // A count of 0 becomes NULL and then 1, so a window without sampling instants never divides by
  // zero.
  return fmt::format("(SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM {})", instant_rows(p.from, p.to));
}

void append_summary_source(std::string& out, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  // The iterator appends at the string's current end, so it can be mixed freely with direct
  // appends to `out`.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "(SELECT {}, 1 as time FROM {} WHERE server_id = {} AND {}", kSummaryColumns, kRawTable,
                 kServerIdMarker, window_condition(p.from, p.to));
  if (range) {
    // Raw rows inside the span are left out because the hourly rows stand for them; otherwise that
    // time would be counted twice. UNION ALL is needed as well, since a plain UNION would merge
    // rows that happen to be equal.
    fmt::format_to(it, " AND NOT ({})", span_condition(*range));
    append_id_filter(out, "id", p.ids);
    fmt::format_to(it, " UNION ALL SELECT {}, time FROM {} WHERE server_id = {} AND {}", kSummaryColumns, kHourlyTable,
                   kServerIdMarker, span_condition(*range));
  }
  // Filters the half written last: the hourly one when there is a span, else the raw one. With a
  // span, the raw half already received its filter above.
  append_id_filter(out, "id", p.ids);
  out += ") AS data";
}

// The usage conditions OR-ed in one group, the fault conditions in another, both groups AND-ed.
std::string usage_conditions(DbType db_type, const UsageFilter& filter, std::string_view divisor) {
  std::string group;
  for (const Resource* r : filter.resources) {
    group += group.empty() ? "(" : " OR ";
    group += '(';
    append_numerator(group, db_type, r->usage_column, true);
    group += " / ";
    group += divisor;
    // A limit of 0 becomes NULL here, which makes the quotient and the comparison NULL, and HAVING
    // drops such a group unless another OR-ed condition holds.
    group += ") / NULLIF(";
    append_limit_expr(group, r->limit_column);
    group += ", 0) >= ";
    core::append_plain_double(group, filter.ratio);
  }
  // No resources leave the text empty, which append_having takes as no condition. The outer
  // parentheses keep the ORs together when the fault group is joined with AND.
  if (!group.empty()) group += ')';
  return group;
}

std::string fault_conditions(const FaultFilter& filter) {
  std::string group;
  const auto add = [&](std::string_view sum) {
    group += group.empty() ? "(" : " OR ";
    group += sum;
    group += " >= ";
    core::append_plain_double(group, filter.threshold);
  };
  // The total and the single resources are alternatives: with both present, reaching the threshold
  // in either keeps the account.
  if (filter.any) add(kAnyFaultsSum);
  for (const Resource* r : filter.resources) add(fmt::format("SUM({})", r->fault_column));
  if (!group.empty()) group += ')';
  return group;
}

// The text with each server-id marker replaced by the backend's placeholder, the marker's value
// (value_of(i) for the i-th marker) bound to it.
template <class ValueOf>
SqlStatement finish_with(DbType db_type, std::string_view text, ValueOf value_of) {
  const core::BackendKind& dialect = core::backend_kind(db_type);
  SqlStatement st;
  st.sql.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(kServerIdMarker); hit != std::string_view::npos;
       hit = text.find(kServerIdMarker, pos)) {
    st.sql.append(text.substr(pos, hit - pos));
    st.binds.push_back(value_of(st.binds.size()));
    append_placeholder(st.sql, dialect.placeholder, st.binds.size());
    pos = hit + kServerIdMarker.size();
  }
  st.sql.append(text.substr(pos));
  return st;
}

}  // namespace

void append_id_filter(std::string& out, std::string_view column, const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) return;
  // An empty list means no account at all, unlike an absent list, which means every account. It
  // needs its own condition because an empty IN list is not valid SQL on every backend.
  if (ids->empty()) {
    out += " AND 1=0";
    return;
  }
  fmt::format_to(std::back_inserter(out), " AND {} IN ({})", column, fmt::join(*ids, ","));
}

std::string build_select_list(DbType db_type, bool weighted, std::string_view divisor) {
  std::string out;
  // The divisor is repeated once for each of the seven resources, and in a summary it is a whole
  // subquery, hence its share of the reservation.
  out.reserve(2048 + 7 * divisor.size());
  auto it = std::back_inserter(out);
  for (const auto& r : kResources) {
    append_numerator(out, db_type, r.usage_column, weighted);
    fmt::format_to(it, " / {} as a{}, ", divisor, r.label);
    fmt::format_to(it, "CASE WHEN SUM(time) > 0 THEN MAX({}) ELSE 0 END as m{}, ", r.usage_column, r.label);
    append_limit_expr(out, r.limit_column);
    fmt::format_to(it, " as l{}, SUM({}) as {}, ", r.label, r.fault_column, r.fault_alias);
  }
  out += kAnyFaultsSum;
  out += " as anyF";
  return out;
}

SqlStatement finish_statement(DbType db_type, std::string_view text, const std::string& server_id) {
  return finish_with(db_type, text, [&](std::size_t) -> const std::string& { return server_id; });
}

SqlStatement finish_statement_with(DbType db_type, std::string_view text, std::span<const std::string> values) {
  static const std::string kNone;
  return finish_with(db_type, text,
                     [&](std::size_t i) -> const std::string& { return i < values.size() ? values[i] : kNone; });
}

std::vector<SqlParam> bound_params(const SqlStatement& statement) {
  return std::vector<SqlParam>(statement.binds.begin(), statement.binds.end());
}

core::Result<ResultSet> run_statement(StatsDb& db, const SqlStatement& statement) {
  return fetch_rows(db, statement.sql, bound_params(statement));
}

core::Result<void> stream_statement(StatsDb& db, const SqlStatement& statement, RowSink& sink) {
  std::vector<SqlParam> binds(statement.binds.begin(), statement.binds.end());
  return stream_rows(db, statement.sql, binds, sink);
}

void append_having(std::string& text, DbType db_type, const QueryParams& p, std::string_view divisor) {
  const std::string usage = p.by_usage ? usage_conditions(db_type, *p.by_usage, divisor) : std::string();
  const std::string faults = p.by_fault ? fault_conditions(*p.by_fault) : std::string();
  // A filter can be present and still yield no text, for example with an empty resource list.
  // HAVING without a condition would be a syntax error.
  if (usage.empty() && faults.empty()) return;
  text += " HAVING ";
  text += usage;
  if (!usage.empty() && !faults.empty()) text += " AND ";
  text += faults;
}

std::string bucket_expr(DbType db_type, std::int64_t unit, std::string_view column) {
  const core::BackendKind& dialect = core::backend_kind(db_type);
  return fmt::format("{1}{3} / {0}{2} * {0}", unit, dialect.bucket_open, dialect.bucket_close, column);
}

SqlStatement build_summary_query(DbType db_type, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  const std::string divisor = summary_divisor(p);
  std::string text = "SELECT id, ";
  text += build_select_list(db_type, true, divisor);
  text += " FROM ";
  append_summary_source(text, p, range);
  // Id 0 rows mark sampling instants, which the divisor counts; they are no account and must not
  // form a group.
  text += " WHERE id != 0 GROUP BY id";
  append_having(text, db_type, p, divisor);
  text += " ORDER BY ";
  text += alias_of(p.order_by);
  text += " DESC, id ASC";  // equal keys in account order, the same on every backend
  if (p.limit > 0) fmt::format_to(std::back_inserter(text), " LIMIT {}", p.limit);
  return finish_statement(db_type, text, p.server_id);
}

bool keeps_hour_rows(const QueryParams& p) { return p.hour_rows && p.time_unit < kHourSeconds; }

namespace {

// The history of an account whose hourly rows are buckets of their own hour: the bucket is
// computed per part of the data source, raw rows by the width, hourly rows by their hour.
std::string hour_row_history_text(DbType db_type, const QueryParams& p, const AggregatedRange& range) {
  const std::string bucket = bucket_expr(db_type, p.time_unit);
  const std::string hour = fmt::format("created - {}", kHourTail);
  const std::string window = window_condition(p.from, p.to);
  const std::string span = span_condition(range);
  const std::int64_t id = p.id.value_or(0);
  std::string text;
  text.reserve(4096);
  auto it = std::back_inserter(text);
  text += "SELECT * FROM (SELECT data.bucket as time_bucket, ";
  text += build_select_list(db_type, false, "COALESCE(time_counts.tc, 1)");
  fmt::format_to(it,
                 " FROM (SELECT {0} as bucket, {1}, 1 as time FROM {2} WHERE id = {3} AND server_id = {4} AND {5} AND "
                 "NOT ({6}) UNION ALL SELECT {7} as bucket, {1}, time FROM {8} WHERE id = {3} AND server_id = {4} AND "
                 "{6}) AS data LEFT JOIN ",
                 bucket, kHistoryColumns, kRawTable, id, kServerIdMarker, window, span, hour, kHourlyTable);
  fmt::format_to(it,
                 "(SELECT bucket, COALESCE(SUM(time), 1) as tc FROM (SELECT {} as bucket, 1 as time FROM {} AND NOT "
                 "({}) UNION ALL SELECT {} as bucket, 1 as time FROM {} WHERE id = 0 AND server_id = {} AND {}) AS "
                 "tcdata GROUP BY bucket) AS time_counts",
                 bucket, instant_rows(p.from, p.to), span, hour, kHourlyTable, kServerIdMarker, span);
  const std::int64_t cap = p.limit > 0 ? static_cast<std::int64_t>(p.limit) : kHistoryRowCap;
  fmt::format_to(it,
                 " ON data.bucket = time_counts.bucket GROUP BY data.bucket, time_counts.tc ORDER BY time_bucket DESC "
                 "LIMIT {}) AS capped ORDER BY time_bucket ASC",
                 cap);
  return text;
}

}  // namespace

SqlStatement build_history_query(DbType db_type, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  if (range && keeps_hour_rows(p))
    return finish_statement(db_type, hour_row_history_text(db_type, p, *range), p.server_id);
  const std::string bucket = bucket_expr(db_type, p.time_unit);
  const std::int64_t id = p.id.value_or(0);
  std::string text;
  text.reserve(4096);
  auto it = std::back_inserter(text);
  fmt::format_to(it, "SELECT * FROM (SELECT {} as time_bucket, ", bucket);
  text += build_select_list(db_type, false, "COALESCE(time_counts.tc, 1)");

  const std::string window = window_condition(p.from, p.to);
  fmt::format_to(it, " FROM (SELECT {}, 1 as time FROM {} WHERE id = {} AND server_id = {} AND {}", kHistoryColumns,
                 kRawTable, id, kServerIdMarker, window);
  if (range) {
    const std::string span = span_condition(*range);
    fmt::format_to(it, " AND NOT ({}) UNION ALL SELECT {}, time FROM {} WHERE id = {} AND server_id = {} AND {}", span,
                   kHistoryColumns, kHourlyTable, id, kServerIdMarker, span);
  }
  text += ") AS data LEFT JOIN ";

  if (range) {
    const std::string span = span_condition(*range);
    fmt::format_to(it,
                   "(SELECT {} as bucket, COALESCE(SUM(time), 1) as tc FROM (SELECT created, 1 as time FROM {} AND NOT "
                   "({}) UNION ALL SELECT created, 1 as time FROM {} WHERE id = 0 AND server_id = {} AND {}) AS tcdata "
                   "GROUP BY bucket) AS time_counts",
                   bucket, instant_rows(p.from, p.to), span, kHourlyTable, kServerIdMarker, span);
  } else {
    fmt::format_to(it, "(SELECT {} as bucket, COALESCE(COUNT(*), 1) as tc FROM {} GROUP BY bucket) AS time_counts",
                   bucket, instant_rows(p.from, p.to));
  }

  const std::int64_t cap = p.limit > 0 ? static_cast<std::int64_t>(p.limit) : kHistoryRowCap;
  fmt::format_to(it,
                 " ON {} = time_counts.bucket GROUP BY time_bucket, time_counts.tc ORDER BY time_bucket DESC LIMIT {}) "
                 "AS capped ORDER BY time_bucket ASC",
                 bucket, cap);
  return finish_statement(db_type, text, p.server_id);
}

SqlStatement build_aggregated_range_query(DbType db_type, const QueryParams& params) {
  return finish_statement(
      db_type, "SELECT MIN(created), MAX(created) FROM " + span_lookup_rows(params.from, params.to, params.whole_hours),
      params.server_id);
}

}  // namespace tessaro::db
