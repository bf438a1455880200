// The fleet report (--all-servers): a summary's shape as a fleet takes it, the servers and their
// heaviest accounts read, their records built and written in the run's format.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/assembly.h"
#include "cli/formats.h"
#include "cli/warnings.h"
#include "cli/time_range.h"
#include "core/account_id.h"
#include "core/error.h"
#include "db/engine/database.h"

namespace tessaro::cli {

/// How many accounts the top list holds without --limit (--limit 0: all of them).
inline constexpr std::uint32_t kFleetTopAccounts = 10;

/// A summary's shape as the fleet takes it: the QEX figures alone (brell's samples and limits are
/// each host's own) and the top list cut at --limit, or kFleetTopAccounts; the usage error of a
/// MySQL figure asked for by order or filter, or of nothing left to show.
std::expected<ReportShape, std::string> fleet_shape(ReportShape shape, std::optional<std::uint32_t> limit);

/// What the fleet report needs of the run.
struct FleetRun {
  db::StatsDb& db;
  const OutputFormatRow& format;
  WriteContext write;
  std::int64_t timestamp = 0;
  std::string local_server;  // this host's server: its accounts are named
  core::DbType database = core::DbType::Sqlite;
  core::AccountIds accounts;
  double near_ratio = 0.9;       // --percentage: a share of a limit at which an account counts as near it
  Warnings* warnings = nullptr;  // where a failed panel helper is told, if anywhere
};

/// The fleet report of the window in the run's format.
core::RunResult<std::string> fleet_output(const ReportShape& shape, const TimeRange& range, const FleetRun& run);

}  // namespace tessaro::cli
