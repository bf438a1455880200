// A summary as a monitoring plugin's answer (Nagios, Icinga, Zabbix, Sensu, Checkmk run them):
// one status line "SERVICE STATUS - text | performance data" and the exit status 0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN. Each account is judged by the ranges; the report's status is its worst
// account's, and UNKNOWN when the newest data are too old to say anything (a stopped collector).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/check/plugin_range.h"
#include "report/local_time.h"
#include "report/report.h"

namespace tessaro::report {

enum class CheckStatus { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

/// What makes an account WARNING or CRITICAL, and how old the data may be. A range with "%"
/// judges the account's highest share of a limit (its average over the window against the limit,
/// in percent); one without judges its fault count over the report's columns, or in a streak
/// report the number of buckets of its streak.
struct CheckRules {
  PluginRange warning;
  PluginRange critical;
  std::int64_t max_age = 600;  // seconds; newer data than this, or UNKNOWN
};

struct CheckAnswer {
  std::string line;  // ending in a line feed
  CheckStatus status = CheckStatus::Ok;
};

/// The answer for a summary report (its newest_sample looked up); times as `clock` shows them.
CheckAnswer check_answer(const Report& report, const CheckRules& rules, const LocalClock& clock);

/// UNKNOWN with the reason the report could not be made, and its cause where known.
std::string unknown_line(std::string_view message, const std::optional<std::string>& cause = std::nullopt);

/// Outside text as a status line may hold it: what the table shows for control characters, and
/// "|" (which would begin the performance data) as U+00A6.
std::string status_text(std::string_view text);

}  // namespace tessaro::report
