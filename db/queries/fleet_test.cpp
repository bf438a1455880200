// Tests of the fleet report: the statements as worked examples, and read_fleet on a generated file
// of several servers held against each server's own summary (the report statements), which is
// the oracle for every account's figures, their order and the servers' totals.
#include "db/queries/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/account_id.h"
#include "db/queries/test_database.h"
#include "db/queries/test_filters.h"

namespace tessaro::db {
namespace {

using testing::TempStatsFile;

constexpr std::int64_t kNow = 1710000000 - 1710000000 % 600;
constexpr std::int64_t kCeiling = 1000000000;

FleetParams fleet_window(std::int64_t from, std::int64_t to) {
  FleetParams p;
  p.from = from;
  p.to = to;
  p.uid_ceiling = kCeiling;
  return p;
}

TEST(FleetStatement, TheServersWithTheirNewestInstantAndHourlySpan) {
  const SqlStatement long_window = build_fleet_servers_query(DbType::Postgres, fleet_window(1000000, 1086400));
  EXPECT_EQ(long_window.sql,
            "SELECT servers.server_id, servers.newest, (SELECT created FROM qex_stats2_history_x60 WHERE server_id = "
            "servers.server_id AND created >= 1003600 AND created <= 1086400 ORDER BY created ASC LIMIT 1) AS "
            "earliest, (SELECT created FROM qex_stats2_history_x60 WHERE server_id = servers.server_id AND created >= "
            "1003600 AND created <= 1086400 ORDER BY created DESC LIMIT 1) AS latest FROM (SELECT server_id, "
            "MAX(created) AS newest FROM (SELECT server_id, created FROM qex_stats2_history WHERE id = 0 AND created "
            ">= 1000000 AND created < 1086400 UNION ALL SELECT server_id, created FROM qex_stats2_history_x60 WHERE "
            "id = 0 AND created < 1086400) AS instants GROUP BY server_id) AS servers");
  EXPECT_TRUE(long_window.binds.empty());
  // An hour or less never reads the hourly table: no span to look up.
  EXPECT_TRUE(build_fleet_servers_query(DbType::Mysql, fleet_window(1000000, 1003600))
                  .sql.starts_with("SELECT servers.server_id, servers.newest, NULL AS earliest, NULL AS latest FROM "
                                   "(SELECT server_id, "));
}

TEST(FleetStatement, OneStatementForTheTopListAndTheTotals) {
  FleetParams p = fleet_window(1000000, 1086400);
  p.order_by = testing::sort_key("IOf");
  p.by_fault = testing::fault_filter(testing::Names{"any"}, 2);
  p.near_ratio = 0.75;
  p.limit = 5;
  // Two servers share a span, one has none: two groups, five branches.
  const std::vector<FleetServer> servers{{"a", 1086000, AggregatedRange{1000001, 1083599}},
                                         {"b", 1086000, AggregatedRange{1000001, 1083599}},
                                         {"c", 1000100, std::nullopt}};
  const SqlStatement st = build_fleet_query(DbType::Postgres, p, servers);
  // The resources' columns as the collector names them.
  const struct {
    std::string label, usage, limit, fault, alias;
  } columns[] = {
      {"CPU", "cpu", "cpu_limit", "cpu_fault", "CPUf"},      {"EP", "mep", "mep_limit", "mep_fault", "EPf"},
      {"VMem", "mem", "mem_limit", "mem_fault", "VMemF"},    {"PMem", "memphy", "lmemphy", "memphy_fault", "PMemF"},
      {"Nproc", "nproc", "lnproc", "nproc_fault", "NprocF"}, {"IO", "io", "io_limit", "io_fault", "IOf"},
      {"IOPS", "iops", "liops", "iops_fault", "IOPSf"}};
  // Each branch aggregated on its own, a raw row weighing 1.
  const auto branch = [&](bool hourly, const std::string& markers, const std::string& window) {
    std::string text = "SELECT server_id, id";
    for (const auto& c : columns) {
      fmt::format_to(
          std::back_inserter(text),
          ", SUM({1}{5}) AS s_{0}, MAX({1}) AS x_{0}, MIN({2}) AS nl_{0}, MAX({2}) AS xl_{0}, SUM({3}) AS f_{0}",
          c.label, c.usage, c.limit, c.fault, c.alias, hourly ? " * time" : "");
    }
    fmt::format_to(std::back_inserter(text),
                   "{} WHERE server_id IN ({}) AND {} AND id != 0 AND (id <= 1000000000 OR id = 4294967295) GROUP BY "
                   "server_id, id",
                   hourly ? ", SUM(time) AS w FROM qex_stats2_history_x60" : ", COUNT(*) AS w FROM qex_stats2_history",
                   markers, window);
    return text;
  };
  std::string sums;
  for (const auto& c : columns) {
    fmt::format_to(std::back_inserter(sums),
                   ", SUM(s_{0}) AS u_{0}, CASE WHEN SUM(w) > 0 THEN MAX(x_{0}) ELSE 0 END AS m{0}, CASE WHEN "
                   "MIN(nl_{0}) > 0 THEN MAX(xl_{0}) ELSE 0 END AS l{0}, SUM(f_{0}) AS {1}",
                   c.label, c.alias);
  }
  sums += ", SUM(f_CPU) + SUM(f_EP) + SUM(f_IO) + SUM(f_VMem) + SUM(f_PMem) + SUM(f_Nproc) + SUM(f_IOPS) AS anyF";
  // Servers a and b share a span: raw rows before it and after it, hourly rows within it; c has
  // none and reads raw rows only.
  const std::string parts = branch(false, "$1, $2", "created >= 1000000 AND created < 1000001") + " UNION ALL " +
                            branch(false, "$3, $4", "created > 1083599 AND created < 1086400") + " UNION ALL " +
                            branch(true, "$5, $6", "created >= 1000001 AND created <= 1083599") + " UNION ALL " +
                            branch(false, "$7", "created >= 1000000 AND created < 1086400");
  std::string averages;
  std::string near;
  for (const auto& c : columns) {
    fmt::format_to(std::back_inserter(averages),
                   ", CAST(g.u_{0} AS DOUBLE PRECISION) / COALESCE(i.n, 1) AS a{0}, g.m{0}, g.l{0}, g.{1}", c.label,
                   c.alias);
    fmt::format_to(std::back_inserter(near), "{0}a.a{1} / NULLIF(a.l{1}, 0) >= 0.75", near.empty() ? "" : " OR ",
                   c.label);
  }
  const std::string p_ = " OVER (PARTITION BY a.server_id)";
  const std::string expected =
      "SELECT * FROM (SELECT a.*, ROW_NUMBER() OVER (ORDER BY a.IOf DESC, a.server_id COLLATE \"C\" ASC, a.id ASC) "
      "AS fleet_rank, ROW_NUMBER() OVER (PARTITION BY a.server_id ORDER BY a.id) AS server_rank, COUNT(*)" +
      p_ + " AS fleet_accounts, SUM(CASE WHEN a.anyF > 0 THEN 1 ELSE 0 END)" + p_ + " AS fleet_faulty, SUM(CASE WHEN " +
      near + " THEN 1 ELSE 0 END)" + p_ + " AS fleet_near, SUM(a.CPUf)" + p_ + " AS fleet_CPUf, SUM(a.EPf)" + p_ +
      " AS fleet_EPf, SUM(a.VMemF)" + p_ + " AS fleet_VMemF, SUM(a.PMemF)" + p_ + " AS fleet_PMemF, SUM(a.NprocF)" +
      p_ + " AS fleet_NprocF, SUM(a.IOf)" + p_ + " AS fleet_IOf, SUM(a.IOPSf)" + p_ +
      " AS fleet_IOPSf, CAST(SUM(a.u_CPU)" + p_ + " AS DOUBLE PRECISION) / a.instants AS fleet_aCPU, SUM(a.lCPU)" + p_ +
      " AS fleet_lCPU, CAST(SUM(a.u_PMem)" + p_ + " AS DOUBLE PRECISION) / a.instants AS fleet_aPMem, SUM(a.lPMem)" +
      p_ + " AS fleet_lPMem, CAST(SUM(a.u_IO)" + p_ + " AS DOUBLE PRECISION) / a.instants AS fleet_aIO, SUM(a.lIO)" +
      p_ + " AS fleet_lIO FROM (SELECT g.server_id, g.id" + averages +
      ", g.anyF, g.u_CPU, g.u_PMem, g.u_IO, COALESCE(i.n, 1) AS instants FROM (SELECT server_id, id" + sums +
      " FROM (" + parts +
      ") AS parts GROUP BY server_id, id) AS g LEFT JOIN "
      "(SELECT server_id, COUNT(*) AS n FROM qex_stats2_history WHERE id = 0 AND server_id IN ($8, $9, $10) AND "
      "created >= 1000000 AND created < 1086400 GROUP BY server_id) AS i ON i.server_id = g.server_id) AS a WHERE "
      "(a.anyF >= 2)) AS ranked WHERE fleet_rank <= 5 OR server_rank = 1 ORDER BY fleet_rank";
  EXPECT_EQ(st.sql, expected);
  EXPECT_EQ(st.binds, (std::vector<std::string>{"a", "b", "a", "b", "a", "b", "c", "a", "b", "c"}));
}

TEST(FleetStatement, DialectsAndEmptyBranches) {
  FleetParams p = fleet_window(1000000, 1000600);
  p.by_usage = testing::usage_filter(testing::Names{"cpu", "io"}, 0.9);
  // A span that ends at the window's last second leaves no raw rows after it.
  const std::vector<FleetServer> servers{{"a", 1000500, AggregatedRange{1000001, 1000599}}};
  const SqlStatement my = build_fleet_query(DbType::Mysql, p, servers);
  EXPECT_NE(my.sql.find("CAST(a.server_id AS BINARY) ASC"), std::string::npos);
  EXPECT_NE(my.sql.find("g.u_CPU * 1e0 / COALESCE(i.n, 1) AS aCPU"), std::string::npos);
  EXPECT_EQ(my.sql.find("created > 1000599"), std::string::npos);
  EXPECT_NE(my.sql.find(" WHERE (a.aCPU / NULLIF(a.lCPU, 0) >= 0.9 OR a.aIO / NULLIF(a.lIO, 0) >= 0.9)) AS ranked "
                        "ORDER BY fleet_rank"),
            std::string::npos);
  EXPECT_EQ(std::count(my.sql.begin(), my.sql.end(), '?'), 3);
  const SqlStatement lite = build_fleet_query(DbType::Sqlite, p, servers);
  EXPECT_NE(lite.sql.find("ORDER BY a.aCPU DESC, a.server_id ASC, a.id ASC"), std::string::npos);
  // No servers: a statement that reads nothing, still valid.
  EXPECT_NE(build_fleet_query(DbType::Sqlite, p, {}).sql.find("WHERE 1=0"), std::string::npos);
}

// Three servers' generated rows in one file, and a server whose collector stopped long ago.
class FleetOnOneFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    file_ = new TempStatsFile();
    tools::SampleOptions o;
    o.accounts = 40;
    o.days = 3;
    o.interval = 600;
    o.now = kNow;
    testing::load_generated(*file_, {{"srv", 1}, {"srv-b", 2}, {"Alpha", 3}}, o);
    o.accounts = 2;
    o.days = 2;
    o.now = kNow - 5 * 86400;
    testing::load_generated(*file_, {{"stopped", 4}}, o);
  }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }
  static TempStatsFile* file_;
};
TempStatsFile* FleetOnOneFile::file_ = nullptr;

// One server's own summary by the report statements, reseller containers left out.
std::vector<UsageRecord> server_summary(StatsDb& db, const std::string& server, const FleetParams& f,
                                        std::optional<UsageFilter> by_usage) {
  QueryParams q = testing::window_params(f.from, f.to);
  q.server_id = server;
  q.order_by = f.order_by;
  q.by_usage = std::move(by_usage);
  q.by_fault = f.by_fault;
  auto rows = testing::statements_history_show(db, q);
  EXPECT_TRUE(rows.has_value());
  std::vector<UsageRecord> out = rows.value_or(std::vector<UsageRecord>{});
  const core::AccountIds ids(kCeiling);
  std::erase_if(out, [&](const UsageRecord& r) { return ids.is_reseller_container(r.id); });
  return out;
}

double key_of(const UsageRecord& r, Aggregate a) {
  if (a.resource == nullptr) return r.anyF;
  const Resource& res = *a.resource;
  switch (a.figure) {
    case Figure::Average: return r.*res.average;
    case Figure::Maximum: return r.*res.maximum;
    case Figure::Limit: return r.*res.limit;
    case Figure::Faults: return r.*res.faults;
  }
  return 0;
}

void expect_totals(StatsDb& db, const FleetServerRow& s, const FleetParams& f) {
  SCOPED_TRACE(s.server.server_id);
  const std::vector<UsageRecord> own = server_summary(db, s.server.server_id, f, f.by_usage);
  const ServerTotals& t = s.totals;
  EXPECT_EQ(t.accounts, static_cast<std::int64_t>(own.size()));
  EXPECT_EQ(t.faulty, std::count_if(own.begin(), own.end(), [](const UsageRecord& r) { return r.anyF > 0; }));
  for (const Resource& r : kResources) {
    double faults = 0;
    for (const UsageRecord& u : own) faults += u.*r.faults;
    EXPECT_EQ(t.sums.*r.faults, faults) << r.name;
  }
  for (const Resource* r : kSummedResources) {
    double usage = 0, limit = 0;
    for (const UsageRecord& u : own) {
      usage += u.*r->average;
      limit += u.*r->limit;
    }
    // The totals divide the exact sums once; the records were each rounded to 3 places.
    EXPECT_NEAR(t.sums.*r->average, usage, 0.0005 * static_cast<double>(own.size() + 1)) << r->name;
    EXPECT_NEAR(t.sums.*r->limit, limit, 1e-9 * std::max(1.0, limit)) << r->name;
  }
  if (!f.by_usage) {
    // Near a limit: what the summary's usage filter keeps over all resources at the near share.
    std::vector<const Resource*> every;
    for (const Resource& r : kResources) every.push_back(&r);
    const auto near = server_summary(db, s.server.server_id, f, UsageFilter{every, f.near_ratio});
    EXPECT_EQ(t.near_limit, static_cast<std::int64_t>(near.size()));
  }
}

TEST_F(FleetOnOneFile, EveryAccountAndTotalAgreesWithItsServersSummary) {
  StatsDb db = file_->open();
  struct Variant {
    std::int64_t seconds;
    const char* order;
    std::optional<testing::Names> usage, faults;
    std::uint32_t limit;
  };
  const Variant variants[] = {
      {600, "aCPU", std::nullopt, std::nullopt, 0},
      {3 * 3600, "mPMem", std::nullopt, std::nullopt, 7},
      {86400, "anyF", std::nullopt, testing::Names{"any"}, 0},
      {86400, "lIO", testing::Names{"cpu", "pmem"}, std::nullopt, 4},
      {3 * 86400, "aIOPS", std::nullopt, testing::Names{"pmem", "ep"}, 3},
      {3 * 86400 + 1800, "IOf", std::nullopt, std::nullopt, 1},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.seconds);
    SCOPED_TRACE(v.order);
    FleetParams f = fleet_window(kNow + 1 - v.seconds, kNow + 1);
    f.order_by = testing::sort_key(v.order);
    f.by_usage = testing::usage_filter(v.usage, 0.3);
    f.by_fault = testing::fault_filter(v.faults, 1);
    f.near_ratio = 0.8;
    f.limit = v.limit;
    auto fleet = read_fleet(db, f);
    ASSERT_TRUE(fleet.has_value()) << fleet.error().message();

    std::vector<std::string> ids;
    for (const auto& s : fleet->servers) ids.push_back(s.server.server_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "srv", "srv-b", "stopped"}));  // byte order
    std::size_t total = 0;
    std::map<std::string, std::vector<UsageRecord>> own;
    for (const auto& s : fleet->servers) {
      expect_totals(db, s, f);
      own[s.server.server_id] = server_summary(db, s.server.server_id, f, f.by_usage);
      total += own[s.server.server_id].size();
    }
    ASSERT_EQ(fleet->accounts.size(), f.limit == 0 ? total : std::min<std::size_t>(f.limit, total));
    EXPECT_GT(total, 3U);  // every variant keeps accounts of several servers

    // Each listed account has its server's figures to the bit, in its server's own order, and
    // the list goes from the highest key down, leaving out none higher than its last.
    std::map<std::string, std::size_t> next;
    for (std::size_t i = 0; i < fleet->accounts.size(); ++i) {
      const FleetAccountRow& a = fleet->accounts[i];
      const auto& list = own[a.server_id];
      std::size_t& at = next[a.server_id];
      ASSERT_LT(at, list.size());
      EXPECT_TRUE(testing::identical({a.usage}, {list[at]})) << a.server_id << " " << a.usage.id;
      ++at;
      if (i > 0) { EXPECT_LE(key_of(a.usage, f.order_by), key_of(fleet->accounts[i - 1].usage, f.order_by)); }
    }
    if (fleet->accounts.empty()) continue;
    const double last = key_of(fleet->accounts.back().usage, f.order_by);
    for (const auto& [server, list] : own)
      for (std::size_t k = next[server]; k < list.size(); ++k) { EXPECT_LE(key_of(list[k], f.order_by), last); }
  }
}

TEST_F(FleetOnOneFile, AStoppedCollectorIsListedWithItsLastInstant) {
  StatsDb db = file_->open();
  auto fleet = read_fleet(db, fleet_window(kNow - 599, kNow + 1));
  ASSERT_TRUE(fleet.has_value()) << fleet.error().message();
  ASSERT_EQ(fleet->servers.size(), 4U);
  const FleetServerRow& stopped = fleet->servers[3];
  EXPECT_EQ(stopped.server.server_id, "stopped");
  EXPECT_EQ(stopped.totals.accounts, 0);
  // Its raw rows are older than the look-back: the newest is its last hourly row's stamp.
  ASSERT_TRUE(stopped.server.newest.has_value());
  EXPECT_LT(*stopped.server.newest, kNow - 5 * 86400 + 1);
  EXPECT_GT(*stopped.server.newest, kNow - 5 * 86400 - 3600);
  EXPECT_EQ(fleet->servers[1].server.newest, kNow);
  EXPECT_GT(fleet->servers[1].totals.accounts, 0);
}

TEST_F(FleetOnOneFile, AnEmptyDatabaseHasNoServers) {
  const TempStatsFile empty;
  StatsDb db = empty.open();
  auto fleet = read_fleet(db, fleet_window(kNow - 86400, kNow));
  ASSERT_TRUE(fleet.has_value()) << fleet.error().message();
  EXPECT_TRUE(fleet->servers.empty());
  EXPECT_TRUE(fleet->accounts.empty());
}

}  // namespace
}  // namespace tessaro::db
