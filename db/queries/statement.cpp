// SQL text of the summary and history statements, their shared select list and the finishing step.
#include "db/queries/statement.h"

#include "db/queries/resources.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/numbers.h"
#include "core/text.h"

namespace tessaro::db {
namespace {

constexpr std::string_view kRawTable = "qex_stats2_history";
constexpr std::string_view kHourlyTable = "qex_stats2_history_x60";

constexpr std::string_view kAnyFaults =
    "SUM(cpu_fault) + SUM(mep_fault) + SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + "
    "SUM(nproc_fault) + SUM(iops_fault)";

constexpr std::string_view kSummaryCols =
    "id, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, "
    "mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault";
constexpr std::string_view kHistoryCols =
    "created, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, "
    "mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault";

// The average's numerator in the dialect of the backend.
void append_numerator(std::string& out, DbType db_type, std::string_view usage, bool weighted) {
  const std::string_view cast_to = db_type == DbType::Sqlite     ? "REAL"
                                   : db_type == DbType::Postgres ? "DOUBLE PRECISION"
                                                                 : "";
  if (!cast_to.empty()) out += "CAST(";
  out += "SUM(";
  out += usage;
  out += weighted ? " * time)" : ")";
  if (!cast_to.empty()) {
    out += " AS ";
    out += cast_to;
    out += ')';
  }
}

void append_limit_expr(std::string& out, std::string_view limit) {
  fmt::format_to(std::back_inserter(out), "CASE WHEN MIN({0}) > 0 THEN MAX({0}) ELSE 0 END", limit);
}

void append_id_filter(std::string& out, const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) return;
  if (ids->empty()) {
    out += " AND 1=0";
    return;
  }
  out += " AND id IN (";
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", (*ids)[i]);
  }
  out += ')';
}

std::string summary_divisor(const QueryParams& p) {
  return fmt::format("(SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM {} WHERE id = 0 AND server_id = {} AND created >= {} AND created < {})",
                     kRawTable, kServerIdMarker, p.from, p.to);
}

void append_summary_source(std::string& out, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "(SELECT {}, 1 as time FROM {} WHERE server_id = {} AND created >= {} AND created < {}", kSummaryCols,
                 kRawTable, kServerIdMarker, p.from, p.to);
  if (range) {
    fmt::format_to(it, " AND NOT (created >= {} AND created <= {})", range->start, range->end);
    append_id_filter(out, p.ids);
    fmt::format_to(it, " UNION ALL SELECT {}, time FROM {} WHERE server_id = {} AND created >= {} AND created <= {}",
                   kSummaryCols, kHourlyTable, kServerIdMarker, range->start, range->end);
  }
  append_id_filter(out, p.ids);
  out += ") AS data";
}

std::string bucket_expr(DbType db_type, std::int64_t unit) {
  return db_type == DbType::Sqlite ? fmt::format("CAST(created / {0} AS INTEGER) * {0}", unit)
                                   : fmt::format("FLOOR(created / {0}) * {0}", unit);
}

// The alias of the select list that order_by names without regard to case, else "aCPU".
std::string_view order_alias(std::string_view order_by) {
  const std::string lower = core::to_lower(order_by);
  for (std::string_view alias : kAggregateAliases)
    if (core::ascii_lower(alias) == lower) return alias;
  return "aCPU";
}

}  // namespace

const std::vector<std::string_view> kAggregateAliases = {
    "aCPU",  "mCPU",  "lCPU",  "CPUf",   "aEP",  "mEP",  "lEP",  "EPf",  "aVMem",  "mVMem",
    "lVMem", "VMemF", "aPMem", "mPMem",  "lPMem", "PMemF", "aNproc", "mNproc", "lNproc", "NprocF",
    "aIO",   "mIO",   "lIO",   "IOf",    "aIOPS", "mIOPS", "lIOPS", "IOPSf", "anyF"};

std::string build_select_list(DbType db_type, bool weighted, std::string_view divisor) {
  std::string out;
  out.reserve(2048 + 7 * divisor.size());
  auto it = std::back_inserter(out);
  for (const auto& r : kResources) {
    append_numerator(out, db_type, r.usage_column, weighted);
    fmt::format_to(it, " / {} as a{}, ", divisor, r.label);
    fmt::format_to(it, "CASE WHEN SUM(time) > 0 THEN MAX({}) ELSE 0 END as m{}, ", r.usage_column, r.label);
    append_limit_expr(out, r.limit_column);
    fmt::format_to(it, " as l{}, SUM({}) as {}, ", r.label, r.fault_column, r.fault_alias);
  }
  out += kAnyFaults;
  out += " as anyF";
  return out;
}

SqlStatement finish_statement(DbType db_type, std::string_view text, const std::string& server_id) {
  SqlStatement st;
  st.sql.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(kServerIdMarker); hit != std::string_view::npos;
       hit = text.find(kServerIdMarker, pos)) {
    st.sql.append(text.substr(pos, hit - pos));
    st.binds.push_back(server_id);
    if (db_type == DbType::Postgres)
      fmt::format_to(std::back_inserter(st.sql), "${}", st.binds.size());
    else
      st.sql += '?';
    pos = hit + kServerIdMarker.size();
  }
  st.sql.append(text.substr(pos));
  return st;
}

SqlStatement build_summary_query(DbType db_type, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  const std::string divisor = summary_divisor(p);
  std::string text = "SELECT id, ";
  text += build_select_list(db_type, true, divisor);
  text += " FROM ";
  append_summary_source(text, p, range);
  text += " WHERE id != 0 GROUP BY id";

  std::string usage_group;
  if (p.by_usage) {
    for (const auto& name : *p.by_usage) {
      const Resource* r = find_resource(name);
      if (r == nullptr) continue;  // unknown names add no condition
      usage_group += usage_group.empty() ? "(" : " OR ";
      usage_group += '(';
      append_numerator(usage_group, db_type, r->usage_column, true);
      usage_group += " / ";
      usage_group += divisor;
      usage_group += ") / NULLIF(";
      append_limit_expr(usage_group, r->limit_column);
      usage_group += ", 0) >= ";
      core::append_plain_double(usage_group, p.usage_ratio);
    }
    if (!usage_group.empty()) usage_group += ')';
  }

  std::string fault_group;
  if (p.by_fault) {
    for (const auto& name : *p.by_fault) {
      std::string_view expr;
      std::string single;
      if (core::to_lower(name) == "any") {
        expr = kAnyFaults;
      } else if (const Resource* r = find_resource(name)) {
        single = fmt::format("SUM({})", r->fault_column);
        expr = single;
      } else {
        continue;  // names are checked before the query is built; never reached from the command line
      }
      fault_group += fault_group.empty() ? "(" : " OR ";
      fault_group += expr;
      fault_group += " >= ";
      core::append_plain_double(fault_group, p.fault_threshold);
    }
    if (!fault_group.empty()) fault_group += ')';
  }

  if (!usage_group.empty() || !fault_group.empty()) {
    text += " HAVING ";
    text += usage_group;
    if (!usage_group.empty() && !fault_group.empty()) text += " AND ";
    text += fault_group;
  }
  text += " ORDER BY ";
  text += order_alias(p.order_by);
  text += " DESC";
  if (p.limit > 0) fmt::format_to(std::back_inserter(text), " LIMIT {}", p.limit);
  return finish_statement(db_type, text, p.server_id);
}

SqlStatement build_history_query(DbType db_type, const QueryParams& p, const std::optional<AggregatedRange>& range) {
  const std::string bucket = bucket_expr(db_type, p.time_unit);
  const std::int64_t id = p.id.value_or(0);
  std::string text;
  text.reserve(4096);
  auto it = std::back_inserter(text);
  fmt::format_to(it, "SELECT * FROM (SELECT {} as time_bucket, ", bucket);
  text += build_select_list(db_type, false, "COALESCE(time_counts.tc, 1)");

  fmt::format_to(it, " FROM (SELECT {}, 1 as time FROM {} WHERE id = {} AND server_id = {} AND created >= {} AND created < {}",
                 kHistoryCols, kRawTable, id, kServerIdMarker, p.from, p.to);
  if (range) {
    fmt::format_to(it,
                   " AND NOT (created >= {} AND created <= {}) UNION ALL SELECT {}, time FROM {} WHERE id = {} AND "
                   "server_id = {} AND created >= {} AND created <= {}",
                   range->start, range->end, kHistoryCols, kHourlyTable, id, kServerIdMarker, range->start, range->end);
  }
  text += ") AS data LEFT JOIN ";

  if (range) {
    fmt::format_to(it,
                   "(SELECT {} as bucket, COALESCE(SUM(time), 1) as tc FROM (SELECT created, 1 as time FROM {} WHERE id = "
                   "0 AND server_id = {} AND created >= {} AND created < {} AND NOT (created >= {} AND created <= {}) "
                   "UNION ALL SELECT created, 1 as time FROM {} WHERE id = 0 AND server_id = {} AND created >= {} AND "
                   "created <= {}) AS tcdata GROUP BY bucket) AS time_counts",
                   bucket, kRawTable, kServerIdMarker, p.from, p.to, range->start, range->end, kHourlyTable,
                   kServerIdMarker, range->start, range->end);
  } else {
    fmt::format_to(it,
                   "(SELECT {} as bucket, COALESCE(COUNT(*), 1) as tc FROM {} WHERE id = 0 AND server_id = {} AND "
                   "created >= {} AND created < {} GROUP BY bucket) AS time_counts",
                   bucket, kRawTable, kServerIdMarker, p.from, p.to);
  }

  const std::int64_t cap = p.limit > 0 ? static_cast<std::int64_t>(p.limit) : kHistoryRowCap;
  fmt::format_to(it,
                 " ON {} = time_counts.bucket GROUP BY time_bucket, time_counts.tc ORDER BY time_bucket DESC LIMIT {}) "
                 "AS capped ORDER BY time_bucket ASC",
                 bucket, cap);
  return finish_statement(db_type, text, p.server_id);
}

}  // namespace tessaro::db
