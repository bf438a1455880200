// StatsConfig: the system configuration file shared with the collector, and its loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db_type.h"
#include "core/error.h"

namespace tessaro::core {

struct StatsConfig {
  std::string connect_string = "localhost/qexstats2";
  std::string db_name = "qexstats2";
  std::filesystem::path sqlite_db_path = "/var/qex/qexstats2.db";
  std::string server_id = "localhost";
  std::filesystem::path plugins = "/usr/share/qex-stats/plugins";
  std::string mode = "v1";
  std::string brell_mode = "none";
  std::string log_level = "info";
  std::string env = "production";
  std::uint64_t db_timeout = 60;
  std::uint64_t timeout = 5;
  std::uint64_t interval = 5;
  std::uint64_t aggregation_period = 60;
  std::int64_t period_between_incidents = 300;
  std::int64_t max_snapshots_per_incident = 10;
  std::int64_t snapshots_per_minute = 2;
  std::uint32_t keep_history_days = 30;
  std::uint32_t report_threads = 0;  // 0: the program's choice
  // The program's own bounds, in seconds (0: none). The lock wait is the servers' (a session
  // holding a lock the report needs); the statement time limit bounds each statement on the servers
  // and, on SQLite, the wait for the file's lock, which there is a wait for other readers' runs.
  std::uint32_t report_lock_timeout = 10;
  std::uint32_t report_statement_timeout = 30;
  std::int32_t compresslevel = 1;
  bool collect_usernames = false;
  bool normalized_user_cpu = true;
  bool use_big_uids = false;
  bool hide_qex_more_than_maxuid = true;
  bool disable_mysql_snapshots = false;
  bool disable_snapshots = false;
  DbType db_type = DbType::Sqlite;
  std::optional<bool> litespeed;

  bool operator==(const StatsConfig&) const = default;
};

/// Every field at its default.
StatsConfig default_config();

/// Parses the whole text of a configuration file (Config errors carry the fixed texts).
Result<StatsConfig> parse_config_text(std::string_view text);

/// The largest configuration file read: far above any real one (a few kilobytes of key lines), and
/// small enough that whatever the path leads to costs no noticeable memory.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

/// Reads the fixed configuration path, its ".readonly" fallback, or returns the defaults. Only a
/// regular file of at most 1 MiB is read; anything else (a FIFO, a device, a larger file) is an Io
/// error.
Result<StatsConfig> load_config();

/// load_config with explicit paths and size limit (tests).
Result<StatsConfig> load_config_from(const std::filesystem::path& primary, const std::filesystem::path& readonly,
                                     std::size_t max_bytes = kMaxConfigBytes);

}  // namespace tessaro::core
