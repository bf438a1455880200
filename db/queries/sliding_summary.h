// A summary on SQLite that follows its window forward in time: each account's sums and the
// candidates for its extremes are kept between refreshes, so that a refresh reads the rows that
// entered the window and those that left it instead of the whole window again. Its records are
// summary_in_process's for the same window, byte for byte.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/statement.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// How a refresh read its rows.
enum class SlideRead {
  Nothing,  // the same window: only the instants were counted again
  Ends,     // the rows that left the window and those that entered it
  Whole,    // every row of the window
};

class SlidingSummary {
 public:
  SlidingSummary();
  SlidingSummary(SlidingSummary&&) noexcept;
  SlidingSummary& operator=(SlidingSummary&&) noexcept;
  ~SlidingSummary();

  /// The summary of `params` (window, accounts, filters, order, limit), read in one state of the
  /// file. When only the window moved since the last refresh, each end at or after where it was
  /// and the hourly span the same, the rows between its old and new ends are read; otherwise,
  /// or when the rows read back do not match what was read before, the whole window. The error
  /// is why the statements must compute this report; the kept state then starts again.
  InProcess<std::vector<UsageRecord>> refresh(SqliteBackend& db, const QueryParams& params);

  SlideRead last_read() const { return read_; }

  /// What is kept between refreshes (defined with the code that keeps it).
  struct State;

 private:
  std::unique_ptr<State> state_;
  SlideRead read_ = SlideRead::Whole;
};

/// read_summary for a view that refreshes the same summary as its window moves: through `sliding`
/// when the report is computed in-process, otherwise (or when it must be left to the
/// statements) as read_summary computes it.
core::Result<std::vector<UsageRecord>> read_summary_following(StatsDb& db, SlidingSummary& sliding,
                                                              const QueryParams& params, const Evaluation& how);

}  // namespace tessaro::db
