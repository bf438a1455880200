// The check's ranges as the plugin guidelines write them, with this program's defaults.
#include "cli/check.h"

#include "cli/time_range.h"

namespace tessaro::cli {
namespace {

using core::RunError;

core::RunResult<report::PluginRange> range_option(const std::optional<std::string>& text, std::string_view option,
                                                  report::PluginRange fallback, bool streak) {
  if (!text) return fallback;
  auto range = report::parse_plugin_range(*text);
  if (!range) return std::unexpected(RunError::plain(std::string(option) + ": " + range.error()));
  if (streak && range->percent) {
    return std::unexpected(
        RunError::plain(std::string(option) + " counts the buckets of a streak with --streak: leave out the %"));
  }
  return *range;
}

}  // namespace

core::RunResult<report::CheckRules> check_rules(const Cli& cli, std::optional<std::int64_t> streak_at_least,
                                                bool usage_streak) {
  const bool streak = streak_at_least.has_value();
  const auto k = static_cast<double>(streak_at_least.value_or(0));
  const report::PluginRange warning_default = !streak        ? report::at_least(cli.percentage, true)
                                              : usage_streak ? report::at_least(k, false)
                                                             : report::never_alerts();
  const report::PluginRange critical_default = !streak        ? report::at_least(cli.threshold, false)
                                               : usage_streak ? report::never_alerts()
                                                              : report::at_least(k, false);
  report::CheckRules rules;
  auto warning = range_option(cli.warning, "--warning", warning_default, streak);
  if (!warning) return std::unexpected(warning.error());
  auto critical = range_option(cli.critical, "--critical", critical_default, streak);
  if (!critical) return std::unexpected(critical.error());
  rules.warning = *warning;
  rules.critical = *critical;
  rules.max_age = kDefaultMaxAge;
  if (cli.max_age) {
    auto age = parse_duration(*cli.max_age);
    if (!age) return std::unexpected(RunError::plain("Invalid --max-age value: " + *cli.max_age));
    rules.max_age = *age;
  }
  return rules;
}

}  // namespace tessaro::cli
