// The window rule and the shared texts of the statistics tables.
#include "db/queries/stats_schema.h"

#include <fmt/format.h>

#include "core/numbers.h"

namespace tessaro::db {
namespace {

// Windows up to one hour never read the hourly table.
constexpr std::int64_t kMinAggregatedWindow = 3601;
// An hourly row stamped before from + 3600 stands partly for time before the window.
constexpr std::int64_t kHour = 3600;

}  // namespace

bool reads_hourly_table(std::int64_t from, std::int64_t to) {
  // Compared without computing to - from, which could overflow for extreme bounds.
  return to >= from && static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from) >=
                           static_cast<std::uint64_t>(kMinAggregatedWindow);
}

std::int64_t hour_start(std::int64_t stamp) { return core::wrapping_add(stamp, -kHourTail); }

AggregatedRange span_between(std::int64_t earliest, std::int64_t latest) {
  return AggregatedRange{hour_start(earliest), latest};
}

std::string created_between(TimeBound lower, TimeBound upper) {
  return fmt::format("created {} {} AND created {} {}", lower.inclusive ? ">=" : ">", lower.at,
                     upper.inclusive ? "<=" : "<", upper.at);
}

std::string window_condition(std::int64_t from, std::int64_t to) { return created_between({from, true}, {to, false}); }

std::string span_condition(const AggregatedRange& span) {
  return created_between({span.start, true}, {span.end, true});
}

std::string instant_rows_of(std::string_view table, std::int64_t from, std::int64_t to) {
  return fmt::format("{} WHERE id = 0 AND server_id = {} AND {}", table, kServerIdMarker, window_condition(from, to));
}

std::string instant_rows(std::int64_t from, std::int64_t to) { return instant_rows_of(kRawTable, from, to); }

std::string span_lookup_rows(std::int64_t from, std::int64_t to, bool whole_hours) {
  return fmt::format("{} WHERE server_id = {} AND created >= {} AND created <= {}", kHourlyTable, kServerIdMarker,
                     core::wrapping_add(from, whole_hours ? kHourTail : kHour),
                     whole_hours ? core::wrapping_add(to, -1) : to);
}

}  // namespace tessaro::db
