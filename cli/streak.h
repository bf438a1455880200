// --streak K/N: the accounts that faulted (or, with --by-usage, stood at the share of a limit) in
// at least K of the last N buckets of the window, --time-unit wide and aligned to multiples of the
// width from the Unix epoch, as a history's buckets are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/time_range.h"
#include "cli/assembly.h"
#include "core/error.h"
#include "db/queries/streak.h"
#include "report/report.h"

namespace tessaro::cli {

/// What --streak asks.
struct StreakAsk {
  std::int64_t at_least = 0;  // K
  std::int64_t of = 0;        // N
};

/// "K/N" with 1 <= K <= N <= kMaxBuckets; nothing without --streak.
core::RunResult<std::optional<StreakAsk>> parse_streak(const std::optional<std::string>& text);

/// The streak within the window: its last N buckets of `width` (the newest holding the window's
/// end), cut to the window. Fails when the window reaches fewer than N buckets, and when it is
/// long enough to read hourly rows (over an hour) while the width is no whole number of hours: an
/// hourly row cannot be cut into smaller buckets.
core::RunResult<report::StreakRule> streak_rule(const StreakAsk& ask, std::int64_t width, const TimeRange& window,
                                                bool usage);

/// The usage error of --streak in a history, or nothing. `privileged` as for the formats' rule.
std::optional<std::string> streak_scope_error(bool history, bool privileged);

/// The bucket width --time-unit gives a streak (a duration; "dynamic" is none).
core::RunResult<std::int64_t> streak_width(std::int64_t unit);

/// The streak query's inputs: the summary's, each bucket held to the report's filters, or by
/// default to at least `threshold` faults of any resource.
db::StreakParams streak_params(db::QueryParams report, const report::StreakRule& rule, std::uint32_t threshold);

/// The streaks and the summary of their accounts into `r`.
core::RunResult<void> read_streaks(db::StatsDb& db, const db::StreakParams& params, const db::Evaluation& how,
                                   Readings& r);

}  // namespace tessaro::cli
