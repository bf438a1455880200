// A whole report, as every writer receives it: what it covers and how it came about, and its
// record lists, produced on demand so that no list of records is ever held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "db/queries/data_span.h"
#include "plugins/brell_status.h"
#include "report/records.h"

namespace tessaro::report {

enum class ReportKind { Summary, History, Fleet };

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
  std::uint32_t limit = 0;                // --limit, 0 for none
  std::size_t accounts_before_limit = 0;  // a summary's accounts before --limit cut the list
  bool data_looked_up = false;            // whether `data` says where the window's data are
  std::optional<db::DataSpan> data;       // nothing: the window holds no data
  plugins::BrellStatus brell;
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
