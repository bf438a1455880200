// Instants as the people reading a report see them: local date and time with the UTC offset, and
// ISO 8601 for spreadsheets. The time zone itself is the caller's: it hands over a lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace tessaro::report {

/// The UTC offset in force from `begin` (inclusive) to `end` (exclusive).
struct ZoneSpan {
  std::int32_t offset = 0;  // seconds east of UTC
  std::int64_t begin = std::numeric_limits<std::int64_t>::min();
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
};

/// The span of the local time zone around an instant.
using ZoneLookup = std::function<ZoneSpan(std::int64_t)>;

/// A local date and time of day with its offset.
struct LocalTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t offset = 0;
  bool same_day(const LocalTime& o) const { return year == o.year && month == o.month && day == o.day; }
};

/// Converts instants with one zone lookup per span of the zone, not per instant.
class LocalClock {
 public:
  /// No lookup: UTC.
  explicit LocalClock(ZoneLookup lookup = {});
  LocalTime at(std::int64_t instant) const;

 private:
  ZoneLookup lookup_;
  mutable ZoneSpan span_;
  mutable bool known_ = false;
};

void append_date(std::string& out, const LocalTime& t);                 // 2024-03-01
void append_clock(std::string& out, const LocalTime& t, bool seconds);  // 10:05 or 10:05:00
void append_offset(std::string& out, std::int32_t offset);              // +01:00, -03:30
void append_iso8601(std::string& out, const LocalTime& t);              // 2024-03-01T10:05:00+01:00
/// As people read it: "2024-03-01 10:05 +01:00", with the seconds only when they are not 0.
void append_local_time(std::string& out, const LocalTime& t);

/// A length of time in the grammar of --period: "10m", "1h30m", "2d", "45s".
std::string length_text(std::int64_t seconds);

}  // namespace tessaro::report
