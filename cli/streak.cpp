// --streak's words and the buckets it reads.
#include "cli/streak.h"

#include <charconv>

#include "core/numbers.h"
#include "db/queries/stats_schema.h"
#include "report/local_time.h"

namespace tessaro::cli {
namespace {

using core::RunError;

constexpr std::int64_t kHour = 3600;

std::optional<std::int64_t> count_of(std::string_view text) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

std::int64_t floor_to(std::int64_t t, std::int64_t width) { return core::floor_div(t, width) * width; }

}  // namespace

core::RunResult<std::optional<StreakAsk>> parse_streak(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto invalid = [&text](std::string_view why) {
    return std::unexpected(RunError::plain("Invalid --streak value: " + *text + " (" + std::string(why) + ")"));
  };
  const std::size_t slash = text->find('/');
  if (slash == std::string::npos) return invalid("K/N: at least K of the last N buckets");
  const auto k = count_of(std::string_view(*text).substr(0, slash));
  const auto n = count_of(std::string_view(*text).substr(slash + 1));
  if (!k || !n) return invalid("K and N are whole numbers from 1");
  if (*k > *n) return invalid("K is at most N");
  if (*n > kMaxBuckets) return invalid("N is at most " + std::to_string(kMaxBuckets));
  return StreakAsk{*k, *n};
}

core::RunResult<report::StreakRule> streak_rule(const StreakAsk& ask, std::int64_t width, const TimeRange& window,
                                                bool usage) {
  const std::int64_t newest = floor_to(window.to - 1, width);
  const std::int64_t oldest = newest - (ask.of - 1) * width;
  if (oldest + width <= window.from) {
    const std::int64_t reached = (newest - floor_to(window.from, width)) / width + 1;
    return std::unexpected(RunError::plain("--streak " + std::to_string(ask.at_least) + "/" + std::to_string(ask.of) +
                                           ": the window reaches only " + std::to_string(reached) + " buckets of " +
                                           report::length_text(width) + "; widen --period to at least " +
                                           report::length_text(ask.of * width)));
  }
  report::StreakRule rule{ask.at_least, ask.of, width, std::max(window.from, oldest), usage};
  if (db::reads_hourly_table(rule.from, window.to) && width % kHour != 0) {
    return std::unexpected(
        RunError::plain("--streak over more than an hour needs a --time-unit of whole hours (1h, "
                        "1d): an hourly row cannot be cut into buckets of " +
                        report::length_text(width)));
  }
  return rule;
}

std::optional<std::string> streak_scope_error(bool history, bool privileged) {
  if (!history) return std::nullopt;
  if (privileged) return "--streak reports accounts, not a history: leave out --id";
  return "--streak reports accounts, and a user other than root on the host only ever gets the history of their own "
         "account";
}

core::RunResult<std::int64_t> streak_width(std::int64_t unit) {
  if (unit < 1) return std::unexpected(RunError::plain("--streak needs a --time-unit of its own, such as 1h or 1d"));
  return unit;
}

db::StreakParams streak_params(db::QueryParams report, const report::StreakRule& rule, std::uint32_t threshold) {
  const bool usage = report.by_usage && !report.by_usage->resources.empty();
  if (!usage && !report.by_fault) report.by_fault = db::FaultFilter{true, {}, static_cast<double>(threshold)};
  report.from = rule.from;
  return {std::move(report), rule.width, rule.at_least};
}

core::RunResult<void> read_streaks(db::StatsDb& db, const db::StreakParams& params, const db::Evaluation& how,
                                   Readings& r) {
  auto read = db::read_streak_report(db, params, how);
  if (!read) return std::unexpected(RunError::over("Failed to query QEX history", read.error()));
  r.qex_rows = std::move(read->records);
  for (const db::StreakRow& s : read->streaks) r.streaks[s.id] = {s.buckets, s.first, s.last};
  return {};
}

}  // namespace tessaro::cli
