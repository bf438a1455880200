// The SQL text of the QEX reports: the per-account summary, the per-account history in time
// buckets, the shared select list of every resource's aggregates, and the step that binds the
// server id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "db/engine/database.h"
#include "db/queries/resources.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {

using core::DbType;

/// A summary keeps the accounts whose average of one of these resources reaches `ratio` of its
/// limit (an account whose limit is 0 never does).
struct UsageFilter {
  std::vector<const Resource*> resources;  // none: no condition
  double ratio = 0.9;
};

/// A summary keeps the accounts with at least `threshold` faults of one of these resources, or
/// of all resources together when `any` is set.
struct FaultFilter {
  bool any = false;
  std::vector<const Resource*> resources;
  double threshold = 1.0;
};

struct GatheredFaultTimes;

struct QueryParams {
  std::optional<std::int64_t> id;
  std::string server_id;
  Aggregate order_by = kDefaultSortKey;  // the summary's sort key, highest first
  std::optional<UsageFilter> by_usage;
  std::optional<FaultFilter> by_fault;
  std::optional<std::vector<std::int64_t>> ids;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t time_unit = 60;
  std::uint32_t limit = 0;
  /// A history with buckets under an hour keeps each row of the hourly span as a bucket of its
  /// own hour, keyed by the hour's first second (the row's stamp less 3599), instead of putting
  /// it in the bucket its stamp falls in: such a row cannot be cut into narrower buckets.
  bool hour_rows = false;
  /// The hourly span takes every hourly row whose hour lies wholly in the window, the one that
  /// begins at its first second included (without, a row must be stamped from + 3600 or later).
  bool whole_hours = false;
  /// Where a summary computed in-process also leaves its accounts' fault times (not owned).
  GatheredFaultTimes* fault_times = nullptr;
};

/// Whether a history of these inputs keeps the rows of an hourly span as buckets of their hour.
bool keeps_hour_rows(const QueryParams& params);

struct SqlStatement {
  std::string sql;
  std::vector<std::string> binds;
};

/// Safety cap on history buckets when no limit is given.
inline constexpr std::int64_t kHistoryRowCap = 8000000;

std::string build_select_list(DbType db_type, bool weighted, std::string_view divisor);
/// Replaces every server-id marker by the backend's placeholder and binds the server id to each.
SqlStatement finish_statement(DbType db_type, std::string_view text, const std::string& server_id);
/// As finish_statement, with the i-th marker's value values[i] (empty past the end).
SqlStatement finish_statement_with(DbType db_type, std::string_view text, std::span<const std::string> values);
/// " AND 1=0" for an empty list, " AND column IN (a,b,...)" otherwise, nothing without a list.
void append_id_filter(std::string& out, std::string_view column, const std::optional<std::vector<std::int64_t>>& ids);
/// The statement's binds as the parameters a backend binds.
std::vector<SqlParam> bound_params(const SqlStatement& statement);
/// Runs a finished statement, each bind passed as text.
core::Result<ResultSet> run_statement(StatsDb& db, const SqlStatement& statement);
/// Runs a finished statement like run_statement, handing its rows to sink as they arrive.
core::Result<void> stream_statement(StatsDb& db, const SqlStatement& statement, RowSink& sink);

/// " HAVING <usage group> AND <fault group>" of the filters, each average divided by `divisor`;
/// nothing without a filter.
void append_having(std::string& text, DbType db_type, const QueryParams& params, std::string_view divisor);
/// The bucket of a time column: the multiple of `unit` at or below it, in the backend's dialect.
std::string bucket_expr(DbType db_type, std::int64_t unit, std::string_view column = "created");

SqlStatement build_summary_query(DbType db_type, const QueryParams& params,
                                 const std::optional<AggregatedRange>& range);
SqlStatement build_history_query(DbType db_type, const QueryParams& params,
                                 const std::optional<AggregatedRange>& range);
/// The lookup of the hourly table's span inside the window: the earliest and the latest hourly
/// row.
SqlStatement build_aggregated_range_query(DbType db_type, const QueryParams& params);

}  // namespace tessaro::db
