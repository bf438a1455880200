// Test helper: a small summary and a small history, built from QEX rows and brell samples through
// the real record builder, for the writers' tests.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/record_lists.h"
#include "report/fleet.h"
#include "report/records.h"
#include "report/report.h"

namespace tessaro::report::testing {

inline constexpr std::int64_t kFrom = 1709287200;  // 2024-03-01 10:00:00 UTC

/// The column request of lower-case --show words.
inline ColumnRequest columns_named(const std::vector<std::string>& words) {
  ColumnRequest request;
  for (const auto& w : words) request.push_back(RequestedColumn::named(w));
  return request;
}

/// A report of the hour from kFrom on server web1, with the columns of `requested`.
inline ReportInfo hour_report(ReportKind kind, const std::vector<std::string>& requested) {
  ReportInfo a;
  a.kind = kind;
  a.timestamp = kFrom + 3600;
  a.from = kFrom;
  a.to = kFrom + 3600;
  a.server_id = "web1";
  a.columns = make_column_set(columns_named(requested));
  return a;
}

/// A table's text without its colour codes (ESC [ ... m).
inline std::string without_colour(std::string text) {
  for (std::size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at))
    text.erase(at, text.find('m', at) - at + 1);
  return text;
}

inline db::UsageRecord qex(std::int64_t id, double acpu, double lcpu, double cpuf, double apmem = 0, double lpmem = 0) {
  db::UsageRecord r;
  r.id = id;
  r.from = id;
  r.aCPU = acpu;
  r.lCPU = lcpu;
  r.CPUf = cpuf;
  r.aPMem = apmem;
  r.lPMem = lpmem;
  return r;
}

/// Three accounts (one busy near its limits with a MySQL sample, one with a wide name and no CPU
/// limit, one with a hostile name and no panel entry), one brell-only account and one reseller;
/// columns cpu, pmem and mysql.
struct SmallSummary {
  std::vector<std::string> requested{"cpu", "pmem", "mysql"};
  std::vector<db::UsageRecord> rows{qex(2001, 1.5, 2, 3, 24320, 25600), qex(2002, 0.5, 0, 0),
                                    qex(2003, 12.25, 100, 0, 1, 2)};
  std::vector<db::BrellSample> samples = [] {
    db::BrellSample s;
    s.uid = 2001;
    s.sum_cpu = 12.25;
    s.sum_read = 1.5;
    s.sum_write = 2;
    s.limit_cpu_on_period_end = 400;
    s.limit_read_on_period_end = 1;
    s.limit_write_on_period_end = 2;
    db::BrellSample only;
    only.uid = 2004;
    only.sum_cpu = 1;
    return std::vector<db::BrellSample>{s, only};
  }();
  std::vector<db::UsageRecord> reseller_rows{qex(1000000500, 4, 10, 1)};
  AccountInfo info = [] {
    AccountInfo i;
    i.by_uid[2001] = {2001, "alice", "res1", "alice.example"};
    i.by_uid[2002] = {2002, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d", "res1",
                      "a-very-long-domain-name-for-cutting.example.com"};
    i.by_uid[500] = {500, "res1", "", ""};
    return i;
  }();
  plugins::BrellLimitTable limits{{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d", {100, 5120}}};
  std::unordered_map<std::int64_t, std::string> passwd{{2003, "=cmd|\x1b[31mevil\x1b[0m"}};
  // As the run matches them: the QEX rows in order, each with its account's sample, then the
  // brell-only account.
  std::vector<MergedRow> merged{{&rows[0], &samples[0], 2001},
                                {&rows[1], nullptr, 2002},
                                {&rows[2], nullptr, 2003},
                                {nullptr, &samples[1], 2004}};
  ReportInfo about = [this] {
    ReportInfo a = hour_report(ReportKind::Summary, requested);
    a.bucket_width = 60;
    a.mysql = MysqlFigures::Wanted;
    a.accounts_before_limit = merged.size();
    a.brell = {"enabled", std::nullopt, std::nullopt};
    return a;
  }();
  RecordBuilder builder{{about.columns, about.from, about.to, 60, MysqlFigures::Wanted, core::AccountIds(1000000000),
                         info, limits, [this](std::int64_t id) -> std::optional<std::string> {
                           const auto it = passwd.find(id);
                           if (it == passwd.end()) return std::nullopt;
                           return it->second;
                         }}};
  AccountRecords accounts{merged, builder, 0};
  ResellerRecords resellers{reseller_rows, builder};

  Report report() const { return Report{about, accounts, resellers}; }
};

/// One account's history in three minute buckets, the second with a brell sample at its start and
/// one sample of its own between buckets; columns cpu and mysql.
struct SmallHistory {
  std::vector<std::string> requested{"cpu", "mysql"};
  std::vector<db::UsageRecord> rows = [] {
    std::vector<db::UsageRecord> r{qex(2001, 1, 2, 0), qex(2001, 1.9, 2, 1), qex(2001, 0.25, 2, 0)};
    for (std::size_t i = 0; i < r.size(); ++i) r[i].from = kFrom + 60 * static_cast<std::int64_t>(i);
    return r;
  }();
  std::vector<db::BrellSample> samples = [] {
    db::BrellSample at_start;
    at_start.ts = kFrom + 60;
    at_start.sum_cpu = 5;
    at_start.limit_cpu_on_period_end = 10;
    db::BrellSample between = at_start;
    between.ts = kFrom + 90;
    return std::vector<db::BrellSample>{at_start, between};
  }();
  AccountInfo info;
  plugins::BrellLimitTable limits{{"alice", {50, 1024}}};
  // As the run matches them: the buckets in order, the one that starts at a sample with it, then
  // the sample between buckets on its own.
  std::vector<MergedRow> merged{{&rows[0], nullptr, kFrom},
                                {&rows[1], &samples[0], kFrom + 60},
                                {&rows[2], nullptr, kFrom + 120},
                                {nullptr, &samples[1], kFrom + 90}};
  ReportInfo about = [this] {
    ReportInfo a;
    a.kind = ReportKind::History;
    a.timestamp = kFrom + 600;
    a.from = kFrom;
    a.to = kFrom + 600;
    a.bucket_width = 60;
    a.account = 2001;
    a.server_id = "web1";
    a.columns = make_column_set(columns_named(requested));
    a.mysql = MysqlFigures::Wanted;
    a.brell = {"enabled", std::nullopt, std::nullopt};
    return a;
  }();
  RecordBuilder builder{{about.columns, about.from, about.to, 60, MysqlFigures::Wanted, core::AccountIds(1000000000),
                         info, limits, [](std::int64_t) { return std::optional<std::string>("alice"); }}};
  BucketRecords buckets{merged, builder, 2001};
  NoRecords none;

  Report report() const { return Report{about, buckets, none}; }
};

/// The same history as the reports for people make it: the samples folded into the bucket they
/// fall in (two in the second, one of them restricted; one in a bucket without QEX rows), one
/// row per bucket in time order with its bounds.
struct FoldedHistory {
  std::vector<std::string> requested{"cpu", "mysql"};
  std::vector<db::UsageRecord> rows = SmallHistory{}.rows;
  std::vector<db::BrellFigures> folded = [] {
    db::BrellFigures second{.key = kFrom + 60,
                            .samples = 2,
                            .restricted = 1,
                            .sum_cpu = 9,
                            .sum_io = 1.5,
                            .latest = kFrom + 90,
                            .limit_cpu = 10,
                            .limit_read = 1,
                            .limit_write = 1};
    db::BrellFigures alone{.key = kFrom + 180, .samples = 1, .sum_cpu = 2, .latest = kFrom + 200, .limit_cpu = 10};
    return std::vector<db::BrellFigures>{second, alone};
  }();
  AccountInfo info;
  plugins::BrellLimitTable limits{{"alice", {50, 1024}}};
  std::vector<MergedRow> merged{{&rows[0], nullptr, kFrom, nullptr, kFrom, kFrom + 60},
                                {&rows[1], nullptr, kFrom + 60, &folded[0], kFrom + 60, kFrom + 120},
                                {&rows[2], nullptr, kFrom + 120, nullptr, kFrom + 120, kFrom + 180},
                                {nullptr, nullptr, kFrom + 180, &folded[1], kFrom + 180, kFrom + 240}};
  ReportInfo about = [this] {
    ReportInfo a = SmallHistory{}.about;
    a.rules = Rules::People;
    a.account_name = "alice";
    a.columns = make_column_set(columns_named(requested));
    return a;
  }();
  RecordBuilder builder{{about.columns, about.from, about.to, 60, MysqlFigures::Wanted, core::AccountIds(1000000000),
                         info, limits, [](std::int64_t) { return std::optional<std::string>("alice"); }}};
  BucketRecords buckets{merged, builder, 2001};
  NoRecords none;

  Report report() const { return Report{about, buckets, none}; }
};

/// Two servers of a central database: web1, this host's, with two accounts, and web2, whose
/// collector stopped two hours before the window's end, with one; columns cpu, ep and pmem.
struct SmallFleet {
  std::vector<std::string> requested{"cpu", "ep", "pmem"};
  std::vector<db::FleetServerRow> servers = [] {
    db::FleetServerRow web1{{"web1", kFrom + 3570, std::nullopt}, {2, 1, 1, qex(0, 2.0, 6, 3, 24320, 51200)}};
    web1.totals.sums.EPf = 4;
    db::FleetServerRow web2{{"web2", kFrom + 3600 - 7200, std::nullopt}, {1, 0, 0, qex(0, 0.25, 1, 0, 256, 0)}};
    return std::vector<db::FleetServerRow>{web1, web2};
  }();
  std::vector<db::FleetAccountRow> accounts{{"web1", qex(2001, 1.5, 2, 3, 24320, 25600)},
                                            {"web2", qex(2001, 0.25, 1, 0, 256, 0)},
                                            {"web1", qex(2002, 0.5, 4, 0, 0, 25600)}};
  AccountInfo info = [] {
    AccountInfo i;
    i.by_uid[2001] = {2001, "alice", "res1", "alice.example"};
    return i;
  }();
  AccountInfo none;
  plugins::BrellLimitTable limits;
  ReportInfo about = [this] {
    ReportInfo a = hour_report(ReportKind::Fleet, requested);
    a.database = core::DbType::Postgres;
    a.limit = 3;
    a.accounts_before_limit = 3;
    return a;
  }();
  RecordBuilder local{{about.columns, about.from, about.to, 0, MysqlFigures::NotWanted, core::AccountIds(1000000000),
                       info, limits, [](std::int64_t id) -> std::optional<std::string> {
                         if (id == 2002) return "bob";
                         return std::nullopt;
                       }}};
  RecordBuilder other{{about.columns, about.from, about.to, 0, MysqlFigures::NotWanted, core::AccountIds(1000000000),
                       none, limits, [](std::int64_t) { return std::optional<std::string>(); }}};
  ServerRecords server_records{servers, about};
  FleetAccountRecords account_records{accounts, "web1", local, other};

  FleetReport report() const { return FleetReport{about, server_records, account_records}; }
};

}  // namespace tessaro::report::testing
