// The window of --since-cursor: from where the last reported window ended to the end of the newest
// complete sampling minute, "complete" meaning that the collector has written a sample at least the
// settling margin after the minute began (so a minute whose rows are still being committed waits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/cursor_file.h"
#include "cli/time_range.h"
#include "core/error.h"
#include "db/engine/database.h"

namespace tessaro::cli {

/// The default settling margin: the collector has moved on to the next minute.
inline constexpr std::int64_t kDefaultSettle = 60;

/// What decides the window besides the cursor.
struct CursorInputs {
  std::string server_id;
  std::optional<std::int64_t> newest;  // the server's newest sampling instant
  std::int64_t settle = kDefaultSettle;
  std::int64_t first_period = 600;  // the first window's length, when there is no cursor yet
};

/// The end of the newest complete minute: every sample before it is in the database.
std::int64_t complete_end(std::int64_t newest, std::int64_t settle);

/// The window to report: [cursor, end of the newest complete minute), the same cursor twice when
/// nothing is new; without a cursor, first_period before that end. Fails, naming both times, when
/// the cursor lies after the newest data (a clock step, a restored database) or belongs to another
/// server. `clock` shows the times in the error.
core::RunResult<TimeRange> cursor_window(const std::optional<CursorState>& prior, const CursorInputs& in,
                                         const TimeContext& clock);

/// --since-cursor's part of a run: the file locked and read, the window once the database is open,
/// the state the run leaves.
class CursorRun {
 public:
  /// Nothing without --since-cursor. Checks the options it goes with (a --period length for the
  /// first window, --settle).
  static core::RunResult<std::optional<CursorRun>> begin(const Cli& cli);

  /// Where the window lies, from the server's newest sample.
  core::RunResult<TimeRange> window(db::StatsDb& db, const std::string& server_id, const TimeContext& clock) const;
  /// The state after reporting `range`, with a summary's fault counts (accounts and reseller
  /// containers) added.
  CursorState next(const TimeRange& range, const std::string& server_id, const std::vector<db::UsageRecord>* accounts,
                   const std::vector<db::UsageRecord>* resellers) const;
  /// Saves it, once the report is out.
  core::RunResult<void> save(const CursorState& state) const { return file_.save(state); }

 private:
  CursorRun(CursorFile file, std::int64_t settle, std::int64_t first_period)
      : file_(std::move(file)), settle_(settle), first_period_(first_period) {}

  CursorFile file_;
  std::int64_t settle_;
  std::int64_t first_period_;
};

}  // namespace tessaro::cli
