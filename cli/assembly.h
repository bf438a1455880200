// The assembly of a report between the command line and the records: the queries' inputs, and
// the steps from the rows the queries return to the rows records are made of, with the outside
// answers those rows need.
#pragma once

#include "cli/warnings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/account_names.h"
#include "cli/columns.h"
#include "cli/time_range.h"
#include "core/account_id.h"
#include "db/queries/brell_history.h"
#include "db/queries/fault_times.h"
#include "db/queries/usage.h"
#include "report/records.h"
#include "report/report.h"

namespace tessaro::cli {

using report::AccountInfo;
using report::MergedRow;
using report::NameForUid;

/// What the command line asks of the report: columns, sources, order, filters and limit.
struct ReportShape {
  report::ColumnRequest columns;
  report::ColumnSet column_set;  // the columns as records and writers use them
  bool qex_wanted = false;       // a column other than the MySQL figures
  bool brell_wanted = false;     // the MySQL figures on a server with brell configured
  OrderChoice order;
  Filters filters;
  std::uint32_t limit = 0;
  report::Rules rules = report::Rules::Contract;
  bool fault_times = false;     // the format shows a summary's first and last faults
  std::uint32_t threshold = 1;  // --threshold: a streak's bucket holds at least this many faults by default
};

/// What both queries select: the server, the window and the accounts.
struct Selection {
  std::string server_id;
  TimeRange range;
  std::int64_t width = 0;
  std::optional<std::int64_t> single;            // one account's history
  std::optional<std::vector<std::int64_t>> ids;  // a list scope's ids, absent for all accounts
  std::optional<report::StreakRule> streak;      // a streak report (range is then the streak's)
};

/// The QEX statement's inputs: filters apply to summaries only, the limit to the QEX order only.
db::QueryParams qex_params(const ReportShape& shape, const Selection& sel);
/// The brell statement's inputs: the limit applies in the brell order only.
db::BrellQueryParams brell_params(const ReportShape& shape, const Selection& sel);

/// The rows of both queries: the brell samples (the contract), or the samples folded per account
/// or per bucket (the reports for people), with the hourly span a history for people reads.
struct Readings {
  std::vector<db::UsageRecord> qex_rows;
  std::vector<db::BrellSample> samples;
  std::vector<db::BrellFigures> folded;
  std::optional<db::AggregatedRange> hourly;
  db::GatheredFaultTimes fault_times;  // what an in-process summary gathered of them
  report::StreakTable streaks;         // a streak report's, by account
};

/// Each source keeps only the accounts that the other source's filter let through.
void cross_filter(Readings& r, const Filters& filters);

/// The accounts of a summary for people that brell alone knows and that the summary shows no
/// more than QEX rows of: administrators' accounts and reseller containers.
void drop_hidden_windows(std::vector<db::BrellFigures>& windows, const std::unordered_set<std::int64_t>& admins,
                         core::AccountIds accounts);

struct SplitRows {
  std::vector<db::UsageRecord> accounts;
  std::vector<db::UsageRecord> resellers;  // reseller containers
};

/// Drops the administrators' rows and sets the reseller containers apart, keeping the order.
SplitRows split_resellers(std::vector<db::UsageRecord> rows, const std::unordered_set<std::int64_t>& admins,
                          core::AccountIds accounts);

/// The ids a summary asks the panel about (the rows' keys, then the resellers' own ids) and the
/// accounts whose names it reads from the account database (their owners), in that order.
struct InfoRequest {
  std::vector<std::int64_t> info_ids;
  std::vector<std::int64_t> owners;
};
InfoRequest info_request(const std::vector<MergedRow>& merged, const std::vector<db::UsageRecord>& resellers,
                         core::AccountIds accounts);

/// The panel's answer as the two lookups records read; a later entry replaces an earlier one.
AccountInfo account_info(plugins::UserLookupResult answer);

/// The panel's answers for a summary's rows; the account database's names of their owners are
/// read in one pass.
AccountInfo account_information(const std::vector<MergedRow>& merged, const std::vector<db::UsageRecord>& resellers,
                                core::AccountIds accounts, AccountNames& names, Warnings* warnings = nullptr);

/// The user names whose brell limits the rows need, each once, in row order. A history
/// (history_of set) asks for its one account.
std::vector<std::string> brell_limit_names(const std::vector<MergedRow>& merged, std::optional<std::int64_t> history_of,
                                           const AccountInfo& info, const NameForUid& names);

}  // namespace tessaro::cli
