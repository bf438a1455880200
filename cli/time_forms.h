// The date-times the formats for people read in --from and --to besides the contract's forms:
// ISO 8601 (a T or a space before the time, seconds optional, an offset or Z), the table's own
// "2026-11-01 01:30 -04:00", and @EPOCH. A local time that a clock change skips or repeats is
// refused with a message naming the option, the value, the zone and the offset that settles it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/time_range.h"
#include "core/error.h"

namespace tessaro::cli {

/// A date-time as typed: its local date-time and, when it gives one, its UTC offset.
struct TypedTime {
  std::int64_t local = 0;              // seconds since 1970-01-01 00:00 of its own clock
  std::optional<std::int32_t> offset;  // seconds east of UTC
  bool operator==(const TypedTime&) const = default;
};

/// "YYYY-MM-DD", then optionally "T" or a space and "HH:MM[:SS]", then optionally an offset:
/// "Z", or a sign and "HH", "HHMM" or "HH:MM", after a space or not. Nothing when it is not one.
std::optional<TypedTime> read_typed_time(std::string_view text);

/// --from or --to as the formats for people read it: @EPOCH, a typed time with an offset (the
/// zone is not consulted), or a local one (a contract form or an ISO 8601 one) in the run's zone.
core::RunResult<std::int64_t> people_datetime(std::string_view text, std::string_view option, const TimeContext& ctx);

}  // namespace tessaro::cli
