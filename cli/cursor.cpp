// The cursor's window rule; times in its errors as the table shows them.
#include "cli/cursor.h"

#include "cli/presentation.h"
#include "core/numbers.h"
#include "core/text.h"
#include "db/queries/data_span.h"
#include "report/local_time.h"

namespace tessaro::cli {
namespace {

using core::RunError;

constexpr std::int64_t kMinute = 60;

std::int64_t floor_minute(std::int64_t t) { return core::floor_div(t, kMinute) * kMinute; }

std::string time_text(std::int64_t instant, const TimeContext& clock) {
  std::string out;
  report::append_local_time(out, report::LocalClock(zone_lookup(clock)).at(instant));
  return out;
}

}  // namespace

std::int64_t complete_end(std::int64_t newest, std::int64_t settle) {
  return core::wrapping_add(floor_minute(core::wrapping_add(newest, -settle)), kMinute);
}

core::RunResult<TimeRange> cursor_window(const std::optional<CursorState>& prior, const CursorInputs& in,
                                         const TimeContext& clock) {
  if (prior && prior->server_id != core::utf8_lossy(in.server_id)) {
    return std::unexpected(RunError::plain("--since-cursor: the cursor file follows server '" + prior->server_id +
                                           "', not '" + core::utf8_lossy(in.server_id) +
                                           "': give each server a file of its own"));
  }
  if (!in.newest) {
    if (!prior) return std::unexpected(RunError::plain("--since-cursor: no sample of this server to begin at"));
    return std::unexpected(RunError::plain("--since-cursor: the cursor (" + time_text(prior->end, clock) +
                                           ") lies after the newest data (none): was the database replaced?"));
  }
  const std::int64_t end = complete_end(*in.newest, in.settle);
  if (!prior) return TimeRange{core::wrapping_add(end, -in.first_period), end};
  // Past the minute of the newest sample there is nothing a later run could still find.
  if (prior->end > complete_end(*in.newest, 0)) {
    return std::unexpected(RunError::plain("--since-cursor: the cursor (" + time_text(prior->end, clock) +
                                           ") lies after the newest data (" + time_text(*in.newest, clock) +
                                           "): was the clock stepped or the database restored? Remove the "
                                           "cursor file to begin again"));
  }
  return TimeRange{prior->end, std::max(prior->end, end)};
}

core::RunResult<std::optional<CursorRun>> CursorRun::begin(const Cli& cli) {
  if (!cli.since_cursor) return std::nullopt;
  const std::string period = cli.period.value_or(std::string(kDefaultPeriod));
  auto first = parse_duration(period);
  if (!first) {
    return std::unexpected(RunError::plain("--since-cursor begins with a --period length such as 10m, not " + period));
  }
  std::int64_t settle = kDefaultSettle;
  if (cli.settle) {
    // No margin at all is a margin too: the newest sample's minute is then complete.
    auto s = parse_duration_or_zero(*cli.settle);
    if (!s) return std::unexpected(RunError::plain("Invalid --settle value: " + *cli.settle));
    settle = *s;
  }
  if (cli.since_cursor->empty()) return std::unexpected(RunError::plain("--since-cursor: the file's path is empty"));
  auto file = CursorFile::open(*cli.since_cursor);
  if (!file) return std::unexpected(file.error());
  return CursorRun(std::move(*file), settle, *first);
}

core::RunResult<TimeRange> CursorRun::window(db::StatsDb& db, const std::string& server_id,
                                             const TimeContext& clock) const {
  auto newest = db::find_newest_instant(db, server_id);
  if (!newest) return std::unexpected(RunError::over("Failed to query QEX history", newest.error()));
  return cursor_window(file_.state(), {server_id, *newest, settle_, first_period_}, clock);
}

CursorState CursorRun::next(const TimeRange& range, const std::string& server_id,
                            const std::vector<db::UsageRecord>* accounts,
                            const std::vector<db::UsageRecord>* resellers) const {
  CursorState state = file_.state().value_or(CursorState{});
  state.server_id = core::utf8_lossy(server_id);
  state.end = range.to;
  if (accounts && resellers) state.add_faults(*accounts, *resellers);
  return state;
}

}  // namespace tessaro::cli
