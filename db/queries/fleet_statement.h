// The SQL text of the fleet report, a database that holds many servers read as one: the servers
// with their newest instant and hourly span, and one statement that gives every server's totals
// and the heaviest accounts across all servers together.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db_type.h"
#include "db/queries/resources.h"
#include "db/queries/statement.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {

/// What a fleet report asks for: the window, the filters and sort key of a summary, the share of
/// a limit from which an account counts as near it, and how many accounts the top list holds.
struct FleetParams {
  std::int64_t from = 0;
  std::int64_t to = 0;
  Aggregate order_by = kDefaultSortKey;
  std::optional<UsageFilter> by_usage;
  std::optional<FaultFilter> by_fault;
  double near_ratio = 0.9;
  std::uint32_t limit = 0;       // 0: every account
  std::int64_t uid_ceiling = 0;  // ids above it (but the largest uid) are reseller containers, no accounts
};

/// One server of the database: its newest instant row before the window's end, and the part of
/// the window that its hourly rows stand for (as a one-server summary finds it).
struct FleetServer {
  std::string server_id;
  std::optional<std::int64_t> newest;
  std::optional<AggregatedRange> span;
};

/// The resources whose usage and limits a server's totals add up over its accounts.
inline constexpr std::array<const Resource*, 3> kSummedResources{&kResources[0], &kResources[3], &kResources[5]};

/// A server is found by an instant row at most this long before the window's end, or by any
/// hourly instant row before it.
inline constexpr std::int64_t kServerLookback = 86400;

/// The result columns of the fleet statement besides the summary's aggregates: the server, the
/// account's place in the top list and in its server, and the server's totals.
inline constexpr std::string_view kFleetServerColumn = "server_id";
inline constexpr std::string_view kFleetRank = "fleet_rank";
inline constexpr std::string_view kServerRank = "server_rank";
inline constexpr std::string_view kFleetAccounts = "fleet_accounts";
inline constexpr std::string_view kFleetFaulty = "fleet_faulty";
inline constexpr std::string_view kFleetNear = "fleet_near";
/// "fleet_" + a resource's fault alias: the server's faults of that resource.
std::string fleet_faults_alias(const Resource& r);
/// "fleet_a" / "fleet_l" + label: the server's summed average and summed limit.
std::string fleet_usage_alias(const Resource& r);
std::string fleet_limit_alias(const Resource& r);

/// The servers, their newest instant rows and hourly spans: columns server_id, newest, earliest,
/// latest (the earliest and latest hourly row inside the window, NULL for none).
SqlStatement build_fleet_servers_query(DbType db_type, const FleetParams& params);

/// Every account of `servers` in the window with the summary's figures, filtered, ranked by the
/// sort key across servers; a row for each of the top `limit` accounts and for the first account
/// of each server, which carries the server's totals.
SqlStatement build_fleet_query(DbType db_type, const FleetParams& params, const std::vector<FleetServer>& servers);

}  // namespace tessaro::db
