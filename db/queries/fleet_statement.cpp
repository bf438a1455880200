// The fleet statements. Each account's figures are the one-server summary's, computed the same
// way (the same sums divided by its server's instants), so the two reports agree to the bit; the
// servers that share an hourly span share the branches of the data source, each branch a range of
// `created` that an index or a partition bound can serve.
#include "db/queries/fleet_statement.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/account_id.h"
#include "core/numbers.h"

namespace tessaro::db {
namespace {

// The servers whose accounts' rows are read the same way: those with the same hourly span.
struct SpanGroup {
  std::optional<AggregatedRange> span;
  std::vector<const FleetServer*> servers;
};

std::vector<SpanGroup> span_groups(const std::vector<FleetServer>& servers) {
  std::vector<SpanGroup> groups;
  for (const FleetServer& s : servers) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const SpanGroup& g) { return g.span == s.span; });
    if (it == groups.end()) it = groups.insert(groups.end(), SpanGroup{s.span, {}});
    it->servers.push_back(&s);
  }
  return groups;
}

// The text being built with the value of each server-id marker in it, in order.
struct Text {
  std::string sql;
  std::vector<std::string> values;

  // "server_id IN (m, m, ...)", a marker per server.
  void servers_in(const std::vector<const FleetServer*>& servers) {
    if (servers.empty()) {
      sql += "1=0";
      return;
    }
    sql += "server_id IN (";
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += kServerIdMarker;
      values.push_back(servers[i]->server_id);
    }
    sql += ')';
  }
};

// Whether some second lies between the bounds (a branch that holds none is left out).
bool holds_a_second(TimeBound lower, TimeBound upper) {
  if (!lower.inclusive && lower.at == std::numeric_limits<std::int64_t>::max()) return false;
  const std::int64_t first = lower.inclusive ? lower.at : lower.at + 1;
  return upper.inclusive ? first <= upper.at : first < upper.at;
}

// One branch's partial aggregates per server and account; a raw row weighs 1.
void append_branch_aggregates(std::string& out, bool hourly) {
  auto it = std::back_inserter(out);
  out += "SELECT server_id, id";
  for (const Resource& r : kResources) {
    fmt::format_to(
        it, ", SUM({0}{5}) AS s_{1}, MAX({0}) AS x_{1}, MIN({2}) AS nl_{1}, MAX({2}) AS xl_{1}, SUM({3}) AS f_{1}",
        r.usage_column, r.label, r.limit_column, r.fault_column, r.fault_alias, hourly ? " * time" : "");
  }
  out += hourly ? ", SUM(time) AS w FROM " : ", COUNT(*) AS w FROM ";
  out += hourly ? kHourlyTable : kRawTable;
}

// The window's rows as a one-server summary reads them (raw rows where no hourly row stands for
// the time, hourly rows within the span), per group of servers, each branch aggregated on its
// own: a branch over one table is what the database aggregates in parallel, and integer sums,
// maxima and minima combine exactly.
void append_parts(Text& t, const FleetParams& p, const std::vector<SpanGroup>& groups) {
  bool first = true;
  const auto branch = [&](const SpanGroup& g, bool hourly, TimeBound lower, TimeBound upper) {
    if (!holds_a_second(lower, upper)) return;
    if (!first) t.sql += " UNION ALL ";
    first = false;
    append_branch_aggregates(t.sql, hourly);
    t.sql += " WHERE ";
    t.servers_in(g.servers);
    fmt::format_to(std::back_inserter(t.sql), " AND {} AND id != 0 AND (id <= {} OR id = {}) GROUP BY server_id, id",
                   created_between(lower, upper), p.uid_ceiling, core::kMaxUid);
  };
  for (const SpanGroup& g : groups) {
    if (!g.span) {
      branch(g, false, {p.from, true}, {p.to, false});
      continue;
    }
    branch(g, false, {p.from, true}, {g.span->start, false});
    branch(g, false, {g.span->end, false}, {p.to, false});
    branch(g, true, {g.span->start, true}, {g.span->end, true});
  }
  if (first) {
    append_branch_aggregates(t.sql, false);
    t.sql += " WHERE 1=0 GROUP BY server_id, id";
  }
}

// Per server and account: the usage sums, maxima, limits and fault sums of the window.
void append_account_sums(Text& t, const FleetParams& p, const std::vector<SpanGroup>& groups) {
  auto it = std::back_inserter(t.sql);
  t.sql += "SELECT server_id, id";
  for (const Resource& r : kResources) {
    fmt::format_to(it,
                   ", SUM(s_{0}) AS u_{0}, CASE WHEN SUM(w) > 0 THEN MAX(x_{0}) ELSE 0 END AS m{0}, CASE WHEN "
                   "MIN(nl_{0}) > 0 THEN MAX(xl_{0}) ELSE 0 END AS l{0}, SUM(f_{0}) AS {1}",
                   r.label, r.fault_alias);
  }
  t.sql += ", ";
  bool first = true;
  for (const Resource* r : resources_by(&Resource::column_rank)) {
    fmt::format_to(it, "{}SUM(f_{})", first ? "" : " + ", r->label);
    first = false;
  }
  t.sql += " AS anyF FROM (";
  append_parts(t, p, groups);
  t.sql += ") AS parts GROUP BY server_id, id";
}

// A double: the dialect's numerator around `sum`.
std::string numerator(DbType db_type, std::string_view sum) {
  const core::BackendKind& dialect = core::backend_kind(db_type);
  return fmt::format("{}{}{}", dialect.numerator_open, sum, dialect.numerator_close);
}

// Per server and account: the summary's aggregates, each average divided by its server's
// instants, and the usage sums that the server's totals add up.
void append_accounts(Text& t, DbType db_type, const FleetParams& p, const std::vector<FleetServer>& servers,
                     const std::vector<SpanGroup>& groups) {
  auto it = std::back_inserter(t.sql);
  t.sql += "SELECT g.server_id, g.id";
  for (const Resource& r : kResources) {
    fmt::format_to(it, ", {0} / COALESCE(i.n, 1) AS a{1}, g.m{1}, g.l{1}, g.{2}",
                   numerator(db_type, "g.u_" + std::string(r.label)), r.label, r.fault_alias);
  }
  t.sql += ", g.anyF";
  for (const Resource* r : kSummedResources) fmt::format_to(it, ", g.u_{}", r->label);
  t.sql += ", COALESCE(i.n, 1) AS instants FROM (";
  append_account_sums(t, p, groups);
  fmt::format_to(it, ") AS g LEFT JOIN (SELECT server_id, COUNT(*) AS n FROM {} WHERE id = 0 AND ", kRawTable);
  std::vector<const FleetServer*> all;
  for (const FleetServer& s : servers) all.push_back(&s);
  t.servers_in(all);
  fmt::format_to(it, " AND {} GROUP BY server_id) AS i ON i.server_id = g.server_id", window_condition(p.from, p.to));
}

// "a.aCPU / NULLIF(a.lCPU, 0) >= r OR ...": an average at or above a share of its limit, as the
// summary's usage filter compares it.
std::string near_any(const std::vector<const Resource*>& resources, double ratio) {
  std::string out;
  for (const Resource* r : resources) {
    fmt::format_to(std::back_inserter(out), "{0}a.a{1} / NULLIF(a.l{1}, 0) >= ", out.empty() ? "" : " OR ", r->label);
    core::append_plain_double(out, ratio);
  }
  return out;
}

std::string filters(const FleetParams& p) {
  std::vector<std::string> groups;
  if (p.by_usage && !p.by_usage->resources.empty())
    groups.push_back("(" + near_any(p.by_usage->resources, p.by_usage->ratio) + ")");
  if (p.by_fault) {
    std::string group;
    const auto add = [&](std::string_view alias) {
      fmt::format_to(std::back_inserter(group), "{}a.{} >= ", group.empty() ? "(" : " OR ", alias);
      core::append_plain_double(group, p.by_fault->threshold);
    };
    if (p.by_fault->any) add("anyF");
    for (const Resource* r : p.by_fault->resources) add(r->fault_alias);
    if (!group.empty()) groups.push_back(group + ")");
  }
  return groups.empty() ? std::string() : fmt::format(" WHERE {}", fmt::join(groups, " AND "));
}

// The accounts ranked across servers and each server's totals over its accounts beside them.
void append_ranked(Text& t, DbType db_type, const FleetParams& p, const std::vector<FleetServer>& servers) {
  const core::BackendKind& dialect = core::backend_kind(db_type);
  constexpr std::string_view kServer = " OVER (PARTITION BY a.server_id)";
  auto it = std::back_inserter(t.sql);
  std::vector<const Resource*> every;
  for (const Resource& r : kResources) every.push_back(&r);
  fmt::format_to(it,
                 "SELECT a.*, ROW_NUMBER() OVER (ORDER BY a.{} DESC, {}a.server_id{} ASC, a.id ASC) AS {}, "
                 "ROW_NUMBER() OVER (PARTITION BY a.server_id ORDER BY a.id) AS {}, COUNT(*){} AS {}, SUM(CASE WHEN "
                 "a.anyF > 0 THEN 1 ELSE 0 END){} AS {}, SUM(CASE WHEN {} THEN 1 ELSE 0 END){} AS {}",
                 alias_of(p.order_by), dialect.byte_order_open, dialect.byte_order_close, kFleetRank, kServerRank,
                 kServer, kFleetAccounts, kServer, kFleetFaulty, near_any(every, p.near_ratio), kServer, kFleetNear);
  for (const Resource& r : kResources)
    fmt::format_to(it, ", SUM(a.{}){} AS {}", r.fault_alias, kServer, fleet_faults_alias(r));
  for (const Resource* r : kSummedResources) {
    fmt::format_to(it, ", {} / a.instants AS {}, SUM(a.l{}){} AS {}",
                   numerator(db_type, fmt::format("SUM(a.u_{}){}", r->label, kServer)), fleet_usage_alias(*r), r->label,
                   kServer, fleet_limit_alias(*r));
  }
  t.sql += " FROM (";
  append_accounts(t, db_type, p, servers, span_groups(servers));
  t.sql += ") AS a";
  t.sql += filters(p);
}

}  // namespace

std::string fleet_faults_alias(const Resource& r) { return fmt::format("fleet_{}", r.fault_alias); }
std::string fleet_usage_alias(const Resource& r) { return fmt::format("fleet_a{}", r.label); }
std::string fleet_limit_alias(const Resource& r) { return fmt::format("fleet_l{}", r.label); }

SqlStatement build_fleet_servers_query(DbType db_type, const FleetParams& p) {
  std::string text = "SELECT servers.server_id, servers.newest";
  auto it = std::back_inserter(text);
  for (const char* order : {"ASC", "DESC"}) {
    if (!reads_hourly_table(p.from, p.to)) {
      text += ", NULL";
    } else {
      fmt::format_to(
          it, ", (SELECT created FROM {} WHERE server_id = servers.server_id AND {} ORDER BY created {} LIMIT 1)",
          kHourlyTable, created_between({core::wrapping_add(p.from, 3600), true}, {p.to, true}), order);
    }
    text += order[0] == 'A' ? " AS earliest" : " AS latest";
  }
  fmt::format_to(it,
                 " FROM (SELECT server_id, MAX(created) AS newest FROM (SELECT server_id, created FROM {} WHERE id = 0 "
                 "AND {} UNION ALL SELECT server_id, created FROM {} WHERE id = 0 AND created < {}) AS instants GROUP "
                 "BY server_id) AS servers",
                 kRawTable, window_condition(core::wrapping_add(p.to, -kServerLookback), p.to), kHourlyTable, p.to);
  return finish_statement_with(db_type, text, {});
}

SqlStatement build_fleet_query(DbType db_type, const FleetParams& p, const std::vector<FleetServer>& servers) {
  Text t;
  t.sql.reserve(8192);
  t.sql += "SELECT * FROM (";
  append_ranked(t, db_type, p, servers);
  t.sql += ") AS ranked";
  if (p.limit > 0)
    fmt::format_to(std::back_inserter(t.sql), " WHERE {} <= {} OR {} = 1", kFleetRank, p.limit, kServerRank);
  fmt::format_to(std::back_inserter(t.sql), " ORDER BY {}", kFleetRank);
  return finish_statement_with(db_type, t.sql, t.values);
}

}  // namespace tessaro::db
