// A whole report, as every writer receives it: what it covers and how it came about, and its
// record lists, produced on demand so that no list of records is ever held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "db/queries/data_span.h"
#include "db/queries/stats_schema.h"
#include "plugins/brell_status.h"
#include "report/records.h"

namespace tessaro::report {

enum class ReportKind { Summary, History, Fleet };

/// A window that begins where the last reported one ended (--since-cursor): [from, to), `to` the
/// cursor the run leaves.
struct CursorWindow {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

/// What a streak report asks: the accounts with at least `at_least` of the last `of` buckets of
/// `width` seconds in which they faulted (or, `usage`, stood at the share of a limit), the first
/// of those buckets starting at `from`.
struct StreakRule {
  std::int64_t at_least = 0;
  std::int64_t of = 0;
  std::int64_t width = 0;
  std::int64_t from = 0;
  bool usage = false;
};

/// Fault counts that only ever grow: per account (or reseller container) and resource, in
/// kResources order, every fault of every window reported since the cursor file began.
struct FaultTotals {
  struct Entry {
    std::int64_t id = 0;
    std::array<std::int64_t, db::kResources.size()> faults{};
  };
  std::vector<Entry> accounts;  // by ascending id
  std::vector<Entry> resellers;
};

/// Everything a report says besides its records.
struct ReportInfo {
  ReportKind kind = ReportKind::Summary;
  std::int64_t timestamp = 0;  // when the run started
  std::int64_t from = 0;       // the window, to exclusive
  std::int64_t to = 0;
  std::int64_t bucket_width = 0;
  std::int64_t account = 0;  // the account of a history
  std::string account_name;  // its user name, where a writer shows it (empty when unknown)
  std::string server_id;
  core::DbType database = core::DbType::Sqlite;
  ColumnSet columns;
  MysqlFigures mysql = MysqlFigures::NotWanted;
  Rules rules = Rules::Contract;
  std::uint32_t limit = 0;                    // --limit, 0 for none
  std::size_t accounts_before_limit = 0;      // a summary's accounts (a history's buckets) before --limit
  std::size_t resellers_before_limit = 0;     // a summary's reseller containers before --limit (people)
  bool all_faults_column = false;             // ordered or filtered by every resource's faults: show their total
  bool fault_times = false;                   // the accounts carry their first and last faults (people)
  std::optional<db::AggregatedRange> hourly;  // a history's span read from the hourly aggregate
  bool hour_rows = false;                     // whose rows are an hour wide (the buckets are narrower)
  bool data_looked_up = false;                // whether `data` says where the window's data are
  std::optional<db::DataSpan> data;           // nothing: the window holds no data
  plugins::BrellStatus brell;
  bool newest_looked_up = false;              // whether `newest_sample` says where the data end
  std::optional<std::int64_t> newest_sample;  // the server's newest sampling instant; nothing: no data
  std::optional<CursorWindow> cursor;         // the window follows on from a cursor
  std::optional<StreakRule> streak;           // a streak report: its records carry their streaks
  const FaultTotals* fault_totals = nullptr;  // the cursor's fault counts, this window's included
};

/// Where a writer may hand the finished front of a long text as it goes, so that the whole text
/// is never held at once; the writer returns the rest.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view part) = 0;
};

/// Records made on demand, the same each time, so that a writer may walk a list twice.
class RecordList {
 public:
  virtual ~RecordList() = default;
  virtual std::size_t size() const = 0;
  /// Fills `out` (reused from call to call) with record i.
  virtual void get(std::size_t i, Record& out) const = 0;
  /// The writer will read no record before i again (it calls this in its last pass over the
  /// list, after each record), so the list may give back the memory those records came from.
  virtual void done_before(std::size_t /*i*/) const {}
};

struct Report {
  const ReportInfo& info;
  const RecordList& records;    // a summary's accounts, or a history's buckets
  const RecordList& resellers;  // a summary's reseller containers; empty in a history
};

}  // namespace tessaro::report
