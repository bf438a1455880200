// The threshold ranges of the monitoring-plugin guidelines: "10" (alert outside 0..10), "10:"
// (below 10), "~:10" (above 10), "10:20" (outside 10..20), "@10:20" (inside 10..20, ends
// included); here a number may carry "%" to say it is a share of a limit rather than a count.
#pragma once

#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace tessaro::report {

struct PluginRange {
  double start = 0;
  double end = std::numeric_limits<double>::infinity();  // "~" as a start is -infinity
  bool inside = false;                                   // "@": alert inside the range
  bool percent = false;                                  // the numbers carry "%": a share of a limit

  /// Whether `value` is one the range alerts on.
  bool alerts(double value) const {
    const bool within = value >= start && value <= end;
    return inside ? within : !within;
  }
  /// The range as performance data writes it: the guidelines' syntax without "%".
  std::string text() const;
};

/// The range `text` writes, or why it is none.
std::expected<PluginRange, std::string> parse_plugin_range(std::string_view text);

/// "@N:" (or "@N%:"): alert at N and above.
PluginRange at_least(double n, bool percent);
/// A range that alerts on no number; performance data leave it empty.
PluginRange never_alerts();

}  // namespace tessaro::report
