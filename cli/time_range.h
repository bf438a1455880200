// The report window and bucket width: duration, period and local date-time parsing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tessaro::core {
class TimeZone;
}

namespace tessaro::cli {

/// The report window in seconds since the Unix epoch: `from` inclusive, `to` exclusive.
struct TimeRange {
  std::int64_t from = 0;
  std::int64_t to = 0;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

/// The bucket width that stands for "choose the width from the window length".
inline constexpr std::int64_t kDynamicUnit = -1;
inline constexpr std::string_view kDefaultPeriod = "10m";
/// No window is cut into more buckets than this.
inline constexpr std::int64_t kMaxBuckets = 100000;

/// An instant as the run's zone shows it.
struct LocalTime {
  std::int64_t local = 0;   // seconds since 1970-01-01 00:00 local time
  std::int32_t offset = 0;  // seconds east of UTC
  bool is_dst = false;
  std::string_view abbreviation;  // valid while the context lives
};

/// The clock reading and the local time zone of one run. The zone is looked up only when a
/// local time is actually needed, and then only that zone's file is read.
class TimeContext {
 public:
  /// Now from the system clock (whole seconds); zone from the environment.
  TimeContext();
  /// A fixed now; zone from the environment.
  explicit TimeContext(std::int64_t now);
  /// A fixed now and a fixed zone (nullptr means UTC), which must outlive the context.
  TimeContext(std::int64_t now, const core::TimeZone* zone);

  std::int64_t now() const { return now_; }

  /// TZ (without a leading ':') when set and known, else the system zone, else Etc/UTC;
  /// nullptr (UTC) when not even that is available. The error when the chosen zone's file
  /// cannot be read: every local time then fails.
  core::RunResult<const core::TimeZone*> zone() const;

  /// The local date-time and UTC offset of an instant in the run's zone.
  core::RunResult<LocalTime> local_time(std::int64_t instant) const;

 private:
  std::int64_t now_;
  mutable bool zone_resolved_ = false;
  mutable const core::TimeZone* zone_ = nullptr;
  mutable std::shared_ptr<const core::TimeZone> loaded_;  // owns zone_ when it was looked up
  mutable bool zone_failed_ = false;
};

/// A length of time such as 5m, 4h, 2d, 90s or 1h30m; a bare trailing number counts minutes.
core::RunResult<std::int64_t> parse_duration(std::string_view text);
/// The same, where a length of 0 ("0", "0s", "0m0s") is allowed.
core::RunResult<std::int64_t> parse_duration_or_zero(std::string_view text);

/// "today", "yesterday" (local days) or a duration back from now; trimmed and lower-cased first.
core::RunResult<TimeRange> parse_period(std::string_view text, const TimeContext& ctx);

/// A local "YYYY-MM-DD [HH:MM[:SS]]" (or two-digit year) as seconds since the epoch.
core::RunResult<std::int64_t> parse_datetime(std::string_view text, const TimeContext& ctx);

/// The local date-time (seconds since 1970-01-01 00:00 local) of a trimmed text in one of the
/// forms parse_datetime reads, or nothing.
std::optional<std::int64_t> contract_local_time(const std::string& trimmed);

/// How --from and --to are read: `text` of `option` ("--from") to an instant.
using DateTimeReader = core::RunResult<std::int64_t> (*)(std::string_view text, std::string_view option,
                                                         const TimeContext& ctx);

/// The run's window: the period when given, else --from/--to, else the default period. The
/// dates are read by `read`, parse_datetime without one.
core::RunResult<TimeRange> build_time_range(const std::optional<std::string>& period,
                                            const std::optional<std::string>& from,
                                            const std::optional<std::string>& to, std::string_view default_period,
                                            const TimeContext& ctx, DateTimeReader read = nullptr);

/// The words of a multi-word option joined by single spaces; absent stays absent.
std::optional<std::string> join_words(const std::optional<std::vector<std::string>>& words);

/// "dynamic"/"dyn" give kDynamicUnit; anything else must be a duration.
core::RunResult<std::int64_t> parse_time_unit(std::string_view text);

/// The final bucket width: the dynamic unit picked by window length, then raised so that the
/// window holds at most kMaxBuckets buckets.
std::int64_t choose_time_unit(std::int64_t unit, const TimeRange& range);

}  // namespace tessaro::cli
