// The cursor file of --since-cursor: where the last reported window ended (data, not the clock)
// and the fault counts reported since the file began; read under a lock that keeps a second run
// from reporting the same minutes, and replaced atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/posix.h"
#include "db/queries/usage_record.h"
#include "report/report.h"

namespace tessaro::cli {

/// What the file holds.
struct CursorState {
  std::string server_id;  // the server whose data it follows
  std::int64_t end = 0;   // every sample before it has been reported
  report::FaultTotals totals;

  /// Adds a window's fault counts: the accounts' rows and the reseller containers' rows.
  void add_faults(const std::vector<db::UsageRecord>& accounts, const std::vector<db::UsageRecord>& resellers);
  bool operator==(const CursorState&) const;
};

/// The file's text (one JSON object and a line feed).
std::string cursor_text(const CursorState& state);
/// The state a file's text holds, or why it holds none.
std::expected<CursorState, std::string> parse_cursor(std::string_view text);

/// The cursor file of one run, locked for as long as the object lives: a second run with the
/// same file waits until this one is done, then reads what it saved.
class CursorFile {
 public:
  /// Locks `path` + ".lock" and reads `path`; no state when the file does not exist yet.
  static core::RunResult<CursorFile> open(std::string path);

  const std::string& path() const { return path_; }
  const std::optional<CursorState>& state() const { return state_; }
  /// Replaces the file by `state`: written beside it, flushed to the disk, renamed over it.
  core::RunResult<void> save(const CursorState& state) const;

 private:
  CursorFile(std::string path, core::UniqueFd lock, std::optional<CursorState> state)
      : path_(std::move(path)), lock_(std::move(lock)), state_(std::move(state)) {}

  std::string path_;
  core::UniqueFd lock_;
  std::optional<CursorState> state_;
};

}  // namespace tessaro::cli
