// The check's rules from the command line: the WARNING and CRITICAL ranges and the oldest data
// that still count.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/command_line.h"
#include "core/error.h"
#include "report/check/check_report.h"

namespace tessaro::cli {

/// The newest sample may be this old before a check reads UNKNOWN.
inline constexpr std::int64_t kDefaultMaxAge = 600;

/// --warning and --critical (by default: WARNING at --percentage % of a limit, CRITICAL at
/// --threshold faults), --max-age. In a streak report of at least `streak_at_least` buckets, the
/// ranges count buckets, and by default a fault streak is CRITICAL, a usage streak WARNING.
core::RunResult<report::CheckRules> check_rules(const Cli& cli, std::optional<std::int64_t> streak_at_least,
                                                bool usage_streak);

}  // namespace tessaro::cli
