// Tests of the fleet report's records and of each writer's fleet form, on two servers and three
// accounts: the JSON document in full, the CSV read back, the table at two widths, the
// Prometheus families.
#include "report/fleet.h"

#include <gtest/gtest.h>

#include <sstream>

#include "report/delimited/delimited.h"
#include "report/safe_text.h"
#include "report/json/json_report.h"
#include "report/prometheus/prometheus_report.h"
#include "report/table/table.h"
#include "report/test_reports.h"

namespace tessaro::report {
namespace {

using testing::kFrom;

std::vector<Record> all(const RecordList& list) {
  std::vector<Record> out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) list.get(i, out[i]);
  return out;
}

TEST(FleetRecords, AServerIsCountedSummedAndScaled) {
  const testing::SmallFleet f;
  const std::vector<Record> servers = all(f.server_records);
  ASSERT_EQ(servers.size(), 2U);
  const Record& web1 = servers[0];
  EXPECT_EQ(web1.kind, RecordKind::Server);
  EXPECT_EQ(web1.server, "web1");
  EXPECT_EQ((std::tuple{web1.counts.accounts, web1.counts.faulty, web1.counts.near_limit, web1.counts.newest}),
            (std::tuple{2, 1, 1, kFrom + 3570}));
  EXPECT_TRUE(web1.counts.local);
  EXPECT_FALSE(web1.counts.stopped);
  EXPECT_FALSE(servers[1].counts.local);
  EXPECT_TRUE(servers[1].counts.stopped);
  // Columns in byte order: cpu, ep, pmem. Memory in bytes; ep is counted, not summed.
  const auto& c = f.about.columns.columns;
  ASSERT_EQ(c.size(), 3U);
  EXPECT_EQ(web1.figures[2].usage.value(), 24320.0 * 4096);
  EXPECT_EQ(web1.figures[2].limit.value(), 51200.0 * 4096);
  EXPECT_EQ(web1.figures[0].faults, 3);
  EXPECT_EQ(web1.figures[1].faults, 4);
  EXPECT_TRUE(web1.shows(c[0]) && web1.shows(c[2]));
  EXPECT_FALSE(web1.shows(c[1]));
}

TEST(FleetRecords, OnlyThisHostsAccountsAreNamed) {
  const testing::SmallFleet f;
  const std::vector<Record> accounts = all(f.account_records);
  ASSERT_EQ(accounts.size(), 3U);
  const auto who = [](const Record& r) { return std::tuple{r.server, r.id, r.username, r.domain, r.reseller}; };
  EXPECT_EQ(who(accounts[0]), (std::tuple{"web1", 2001, "alice", "alice.example", "res1"}));
  // The same uid on another server is someone else: not this host's alice.
  EXPECT_EQ(who(accounts[1]), (std::tuple{"web2", 2001, "N/A", "N/A", "N/A"}));
  EXPECT_EQ(who(accounts[2]), (std::tuple{"web1", 2002, "bob", "N/A", "N/A"}));
  for (const Record& r : accounts) EXPECT_EQ(r.kind, RecordKind::FleetAccount);
}

TEST(FleetRecords, ACollectorHasStoppedAfterTenMinutesWithoutASample) {
  const struct {
    std::int64_t newest, at;
    bool stopped;
  } cases[] = {{1000, 1000, false}, {1000, 1600, false},          {1000, 1601, true},
               {0, 5, true},        {INT64_MIN, INT64_MAX, true}, {2000, 1000, false}};
  for (const auto& c : cases) EXPECT_EQ(collector_stopped(c.newest, c.at), c.stopped) << c.newest << " " << c.at;
}

TEST(FleetJson, TheWholeDocument) {
  const testing::SmallFleet f;
  EXPECT_EQ(fleet_document(f.report()),
            R"({"result":"success","timestamp":1709290800,"window":{"from":1709287200,"to":1709290800},"servers":[{)"
            R"("accounts":2,"faults":{"cpu":{"qex":3},"ep":{"qex":4},"pmem":{"qex":0}},"faulty":1,"limits":{"cpu":{)"
            R"("qex":6.0},"pmem":{"qex":209715200.0}},"local":true,"near_limit":1,"newest":1709290770,"server":"web)"
            R"(1","stopped":false,"usage":{"cpu":{"qex":2.0},"pmem":{"qex":99614720.0}}},{"accounts":1,"faults":{"c)"
            R"(pu":{"qex":0},"ep":{"qex":0},"pmem":{"qex":0}},"faulty":0,"limits":{"cpu":{"qex":1.0},"pmem":{"qex":)"
            R"(0.0}},"local":false,"near_limit":0,"newest":1709283600,"server":"web2","stopped":true,"usage":{"cpu")"
            R"(:{"qex":0.25},"pmem":{"qex":1048576.0}}}],"users":[{"domain":"alice.example","faults":{"cpu":{"qex":)"
            R"(3},"ep":{"qex":0},"pmem":{"qex":0}},"id":2001,"limits":{"cpu":{"qex":2.0},"ep":{"qex":0.0},"pmem":{")"
            R"(qex":104857600.0}},"reseller":"res1","server":"web1","usage":{"cpu":{"qex":1.5},"ep":{"qex":0.0},"pm)"
            R"(em":{"qex":99614720.0}},"username":"alice"},{"domain":"N/A","faults":{"cpu":{"qex":0},"ep":{"qex":0})"
            R"(,"pmem":{"qex":0}},"id":2001,"limits":{"cpu":{"qex":1.0},"ep":{"qex":0.0},"pmem":{"qex":0.0}},"resel)"
            R"(ler":"N/A","server":"web2","usage":{"cpu":{"qex":0.25},"ep":{"qex":0.0},"pmem":{"qex":1048576.0}},"u)"
            R"(sername":"N/A"},{"domain":"N/A","faults":{"cpu":{"qex":0},"ep":{"qex":0},"pmem":{"qex":0}},"id":2002)"
            R"(,"limits":{"cpu":{"qex":4.0},"ep":{"qex":0.0},"pmem":{"qex":104857600.0}},"reseller":"N/A","server":)"
            R"("web1","usage":{"cpu":{"qex":0.5},"ep":{"qex":0.0},"pmem":{"qex":0.0}},"username":"bob"}]})");
}

std::vector<std::vector<std::string>> rows_of(const std::string& text, char separator, std::string_view end) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find(end, at);
    std::vector<std::string> row;
    std::stringstream line(text.substr(at, stop - at));
    for (std::string field; std::getline(line, field, separator);) row.push_back(field);
    if (!text.substr(at, stop - at).empty() && text[stop - 1] == separator) row.emplace_back();
    rows.push_back(row);
    at = stop + end.size();
  }
  return rows;
}

TEST(FleetDelimited, AServersRowAndAnAccountsRowUnderOneHeader) {
  const testing::SmallFleet f;
  const auto csv = rows_of(fleet_delimited_text(f.report(), {}), ',', "\r\n");
  ASSERT_EQ(csv.size(), 6U);
  const std::vector<std::string> header{"kind",       "server",          "id",
                                        "username",   "domain",          "reseller",
                                        "accounts",   "faulty_accounts", "near_limit_accounts",
                                        "newest",     "newest_iso",      "stopped",
                                        "from",       "from_iso",        "to",
                                        "to_iso",     "cpu_usage",       "cpu_limit",
                                        "cpu_faults", "ep_usage",        "ep_limit",
                                        "ep_faults",  "pmem_usage",      "pmem_limit",
                                        "pmem_faults"};
  EXPECT_EQ(csv[0], header);
  for (const auto& row : csv) ASSERT_EQ(row.size(), header.size());
  const auto field = [&](std::size_t row, std::string_view name) {
    return csv[row][static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin())];
  };
  EXPECT_EQ(field(1, "kind"), "server");
  EXPECT_EQ(field(1, "id"), "");
  EXPECT_EQ(field(1, "accounts"), "2");
  EXPECT_EQ(field(1, "newest_iso"), "2024-03-01T10:59:30+00:00");
  EXPECT_EQ(field(2, "stopped"), "1");
  EXPECT_EQ(field(1, "ep_usage"), "");  // counted, not summed
  EXPECT_EQ(field(1, "ep_faults"), "4");
  EXPECT_EQ(field(1, "pmem_limit"), "209715200.0");
  EXPECT_EQ(field(4, "kind"), "account");
  EXPECT_EQ(field(4, "server"), "web2");
  EXPECT_EQ(field(4, "username"), "N/A");
  EXPECT_EQ(field(4, "accounts"), "");
  EXPECT_EQ(field(4, "cpu_usage"), "0.25");
  EXPECT_EQ(rows_of(fleet_delimited_text(f.report(), {Delimiter::Tab}), '\t', "\n")[3], csv[3]);
}

TEST(FleetTable, TheServersThenTheAccountsAcrossThem) {
  const testing::SmallFleet f;
  EXPECT_EQ(fleet_table_text(f.report(), {}),
            "Window 2024-03-01 10:00 +00:00 to 2024-03-01 11:00 +00:00 (1h), all servers, PostgreSQL\n"
            "\n"
            "                           accounts         CPU cores               EP      PMem\n"
            "   SERVER          NEWEST  all faulty near  used limit use% faults  faults     used   limit use% faults\n"
            "!  web1           30s ago    2      1    1  2.00     6   33      3       4   95 MiB 200 MiB   47      0\n"
            "   web2   2h ago, stopped    1      0    0  0.25     1   25      0       0  1.0 MiB       -           0\n"
            "2 servers\n"
            "1 stopped (no sample for 10m)\n"
            "\n"
            "Accounts across servers\n"
            "                                               CPU cores               EP                     PMem\n"
            "   SERVER   ID USER   RESELLER  DOMAIN          avg limit use% faults  avg limit use% faults      avg   "
            "limit use% faults\n"
            "!+ web1   2001 alice  res1      alice.example  1.50     2   75      3    0     -           0   95 MiB 100 "
            "MiB   95      0\n"
            "   web2   2001 N/A    N/A       N/A            0.25     1   25      0    0     -           0  1.0 MiB     "
            "  -           0\n"
            "   web1   2002 bob    N/A       N/A            0.50     4   12      0    0     -           0      0 B 100 "
            "MiB    0      0\n"
            "3 accounts\n");
}

TEST(FleetTable, ANarrowTerminalLeavesOutTheSameGroupsInBothTables) {
  const testing::SmallFleet f;
  const std::string text = fleet_table_text(f.report(), {.width = 80, .color = true});
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(display_width(testing::without_colour(line)), 80U) << line;
  EXPECT_NE(text.find("Left out to fit 80 columns: PMem, DOMAIN (--show picks the columns)\n"), std::string::npos);
  // alice's + is her memory's, in a group left out: the note says so.
  EXPECT_NE(text.find("Note: the ! or + of 1 line stands for figures in the columns left out\n"), std::string::npos)
      << text;
  // A stopped collector is marked in words as well as in red.
  EXPECT_NE(text.find("\x1b[31m2h ago, stopped\x1b[0m"), std::string::npos);
}

TEST(FleetPrometheus, ASeriesPerServerAndAccountsLabelledWithTheirServer) {
  const testing::SmallFleet f;
  const std::string text = fleet_prometheus_text(f.report());
  for (const char* line : {
           "tessaro_report_servers 2\n",
           "tessaro_server_accounts{server=\"web1\"} 2\n",
           "tessaro_server_collector_stopped{server=\"web2\"} 1\n",
           "tessaro_server_newest_sample_timestamp_seconds{server=\"web1\"} 1709290770\n",
           "tessaro_server_physical_memory_limit_bytes{server=\"web1\"} 209715200\n",
           "tessaro_server_limit_faults{server=\"web1\",resource=\"ep\"} 4\n",
           // An account's id is its server's: both label its figures, its names are on its info series.
           "tessaro_account_info{server=\"web2\",id=\"2001\",username=\"N/A\",reseller=\"N/A\",domain=\"N/A\"} 1\n",
           "tessaro_account_cpu_cores{server=\"web2\",id=\"2001\"} 0.25\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // EP is counted per server, never summed.
  EXPECT_EQ(text.find("tessaro_server_entry_processes"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::report
