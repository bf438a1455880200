// A live view's report: the command line's report for the view's settings and window, read again
// as the collector lands new minutes, over the one database connection the view keeps. A summary
// is followed by a sliding summary (on SQLite the rows that entered and left the window, not the
// whole window); the outside programs are asked once per minute, as a run would ask them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/report_steps.h"
#include "cli/watch_frame.h"
#include "cli/watch_view.h"
#include "db/queries/sliding_summary.h"

namespace tessaro::cli {

class LiveReport {
 public:
  /// `request` and `source` must outlive it; `zone` is the run's local zone (null: UTC).
  LiveReport(const Cli& cli, const ReportRequest& request, ReportSource& source, const db::Evaluation& how,
             const core::TimeZone* zone);

  /// The server's newest sampling instant, by one index lookup.
  core::RunResult<std::optional<std::int64_t>> newest();
  /// A new minute has landed: the next report asks the outside programs again.
  void new_minute();

  /// The report of `settings` for the window ending at `end` (exclusive) as the view shows it:
  /// the table at `width` cells. The rows are read again only when the settings, the window or
  /// the minute changed since the last call.
  core::RunResult<TableText> table(const ViewSettings& settings, std::int64_t end, std::int64_t now, std::size_t width,
                                   bool color);
  /// The same report as --format table writes it to this output.
  core::RunResult<std::string> text(const ViewSettings& settings, std::int64_t end, std::int64_t now);

  /// How the last read of a summary went (the whole window, or its ends).
  db::SlideRead last_read() const { return sliding_.last_read(); }

  /// The local date, time and offset of an instant, as the table writes them.
  std::string local_text(std::int64_t instant) const;

 private:
  struct Frame;
  core::RunResult<Frame> frame(const ViewSettings& settings, std::int64_t end, std::int64_t now);
  core::RunResult<std::string> written(const ViewSettings& settings, std::int64_t end, std::int64_t now,
                                       const ReportWriter& write);
  Answers remembered();

  Cli cli_;
  const ReportRequest& request_;
  ReportSource& source_;
  db::Evaluation how_;
  const core::TimeZone* zone_;
  db::SlidingSummary sliding_;
  // The rows of the last read, and what they were read for.
  struct Read {
    ViewSettings settings;
    std::int64_t end = 0;
    Readings readings;
  };
  std::optional<Read> last_;
  // The outside answers of the current minute.
  struct Remembered {
    std::optional<std::unordered_set<std::int64_t>> administrators;
    std::map<std::vector<std::int64_t>, AccountInfo> information;
    std::map<std::vector<std::string>, plugins::BrellLimitTable> limits;
    std::optional<plugins::BrellStatus> brell;
    AccountNames names;
  };
  Remembered remembered_;
  Answers system_;
};

}  // namespace tessaro::cli
