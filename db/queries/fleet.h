// read_fleet: the fleet report read from a database that holds many servers: every server with
// its totals over its accounts, and the heaviest accounts across all of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/fleet_statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// A server's accounts (those the filters keep) counted and summed.
struct ServerTotals {
  std::int64_t accounts = 0;    // with rows in the window
  std::int64_t faulty = 0;      // with at least one fault
  std::int64_t near_limit = 0;  // with an average at or above the near share of its limit
  /// The sums as a summary record holds an account's figures: every resource's faults, and the
  /// averages and limits of the summed resources (kSummedResources); maxima are not summed.
  UsageRecord sums;
};

struct FleetServerRow {
  FleetServer server;
  ServerTotals totals;  // zero when no account of the server has rows in the window
};

/// One account of the top list: its server and its summary figures.
struct FleetAccountRow {
  std::string server_id;
  UsageRecord usage;
};

struct FleetRows {
  std::vector<FleetServerRow> servers;    // in byte order of their ids
  std::vector<FleetAccountRow> accounts;  // the top list, heaviest first
};

/// The servers (by the servers statement), then the accounts and totals (by the fleet statement).
core::Result<FleetRows> read_fleet(StatsDb& db, const FleetParams& params);

/// The servers of the servers statement's result, in byte order of their ids.
std::vector<FleetServer> fleet_servers(const ResultSet& rows);

}  // namespace tessaro::db
