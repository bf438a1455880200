// The statistics tables as the collector writes them, for the statement builders and the
// in-process scans alike: table and column names, the rule that splits a window between the raw
// and the hourly table, and the texts both ways of computing a report read the same rows with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/name_list.h"

namespace tessaro::db {

/// One row per account and sampling instant; an `id` 0 row marks each instant.
inline constexpr std::string_view kRawTable = "qex_stats2_history";
/// One row per account and hour, stamped with the hour's last second, `time` = its samples.
inline constexpr std::string_view kHourlyTable = "qex_stats2_history_x60";
/// The MySQL limiter's samples.
inline constexpr std::string_view kBrellTable = "qex_stats2_history_brell";

/// Every statement selects one server's rows; the server id is bound, written as this marker
/// until finish_statement (statement.h) replaces it.
inline constexpr std::string_view kServerIdMarker = "__SID_PH__";

/// The part of the window read from the hourly table, both ends inclusive.
struct AggregatedRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const AggregatedRange&) const = default;
};

/// The seconds an hourly row stands for: one stamped T stands for T - kHourTail .. T.
inline constexpr std::int64_t kHourSeconds = 3600;
inline constexpr std::int64_t kHourTail = kHourSeconds - 1;

/// Whether the window [from, to) is long enough (over an hour) to read part of it from the
/// hourly table.
bool reads_hourly_table(std::int64_t from, std::int64_t to);
/// The first second an hourly row stamped T stands for: T - 3599 (it stands for T - 3599 .. T).
std::int64_t hour_start(std::int64_t stamp);
/// The span that the earliest and the latest hourly row of the span lookup stand for.
AggregatedRange span_between(std::int64_t earliest, std::int64_t latest);

/// One end of a range of `created` values.
struct TimeBound {
  std::int64_t at = 0;
  bool inclusive = true;
};
/// "created >= a AND created < b" and the like: the rows whose `created` lies between the bounds.
std::string created_between(TimeBound lower, TimeBound upper);
/// "created >= from AND created < to": the rows of a window.
std::string window_condition(std::int64_t from, std::int64_t to);
/// "created >= start AND created <= end": the rows of the hourly span.
std::string span_condition(const AggregatedRange& span);
/// "<table> WHERE id = 0 AND server_id = <marker> AND <window>": the rows of a table that mark
/// the window's sampling instants (raw) or hours (hourly).
std::string instant_rows_of(std::string_view table, std::int64_t from, std::int64_t to);
/// The raw table's instant rows of the window, which every average divides by.
std::string instant_rows(std::int64_t from, std::int64_t to);
/// "<hourly table> WHERE server_id = <marker> AND created >= from + 3600 AND created <= to": the
/// hourly rows whose earliest and latest give the span (a row stamped before from + 3600 stands
/// for time before the window).
/// With `whole_hours`, the rows whose hour lies wholly in the window: stamped from + 3599 (an hour
/// from the window's first second) up to to - 1.
std::string span_lookup_rows(std::int64_t from, std::int64_t to, bool whole_hours = false);

/// The brell sample columns, in the order the brell statement selects them.
enum BrellColumn : std::size_t {
  kBrellTs,
  kBrellUid,
  kBrellSumCpu,
  kBrellSumWrite,
  kBrellSumRead,
  kBrellLimitCpu,
  kBrellLimitRead,
  kBrellLimitWrite,
  kBrellCause,
  kBrellColumnCount
};
inline constexpr auto kBrellColumnList = core::make_name_list<[](auto add) {
  add("ts");
  add(", ", "uid");
  add(", ", "sum_cpu");
  add(", ", "sum_write");
  add(", ", "sum_read");
  add(", ", "limit_cpu_on_period_end");
  add(", ", "limit_read_on_period_end");
  add(", ", "limit_write_on_period_end");
  add(", ", "cause_of_restrict");
}>();
static_assert(kBrellColumnList.size() == kBrellColumnCount);
/// "ts, uid, sum_cpu, ...": the select list of the brell statement.
inline constexpr std::string_view kBrellColumns = kBrellColumnList.joined();

}  // namespace tessaro::db
