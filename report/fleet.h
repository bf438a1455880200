// The fleet report as every writer receives it: the servers of a central database with their
// totals, and the heaviest accounts across all of them, as record lists made on demand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/queries/fleet.h"
#include "report/records.h"
#include "report/report.h"

namespace tessaro::report {

/// A server whose newest instant row is older than this at the window's end (or the run's
/// start, when earlier) has a stopped collector: the collector writes one a minute.
inline constexpr std::int64_t kStoppedAfter = 600;

struct FleetReport {
  const ReportInfo& info;      // kind Fleet; server_id: this host's server; accounts_before_limit: all the accounts
  const RecordList& servers;   // Server records, in byte order of their ids
  const RecordList& accounts;  // FleetAccount records, the heaviest first, cut to --limit
};

/// The servers' records: their counts, their faults per column, their summed usage and limits.
class ServerRecords final : public RecordList {
 public:
  ServerRecords(const std::vector<db::FleetServerRow>& rows, const ReportInfo& info) : rows_(rows), info_(info) {}
  std::size_t size() const override { return rows_.size(); }
  void get(std::size_t i, Record& out) const override;

 private:
  const std::vector<db::FleetServerRow>& rows_;
  const ReportInfo& info_;
};

/// The top list's records: the accounts of this host's server named as a summary names them,
/// the others by id alone (this host's panel and account database know only its own accounts).
class FleetAccountRecords final : public RecordList {
 public:
  FleetAccountRecords(const std::vector<db::FleetAccountRow>& rows, std::string local_server,
                      const RecordBuilder& local, const RecordBuilder& other)
      : rows_(rows), local_server_(std::move(local_server)), local_(local), other_(other) {}
  std::size_t size() const override { return rows_.size(); }
  void get(std::size_t i, Record& out) const override;

 private:
  const std::vector<db::FleetAccountRow>& rows_;
  std::string local_server_;
  const RecordBuilder& local_;
  const RecordBuilder& other_;
};

/// Whether a collector whose newest instant row is `newest` (0: none) had stopped at `at`.
bool collector_stopped(std::int64_t newest, std::int64_t at);

}  // namespace tessaro::report
