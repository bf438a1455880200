// The steps of a run between the command line and the written report, each a function of what
// the steps before it gave: what the command line asks for, the database it is read from, the
// rows of a window and the report made of them. `run` takes each once; a live view takes the first
// two once and the others at every frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "cli/access.h"
#include "cli/account_names.h"
#include "cli/assembly.h"
#include "cli/command_line.h"
#include "cli/cursor.h"
#include "cli/run.h"
#include "cli/time_range.h"
#include "core/account_id.h"
#include "core/config.h"
#include "core/identity.h"
#include "db/engine/database.h"
#include "db/queries/evaluation.h"
#include "plugins/brell_limits.h"
#include "plugins/brell_status.h"
#include "report/report.h"

namespace tessaro::db {
class SlidingSummary;
}

namespace tessaro::cli {

/// What a command line asks for once its choices, the configuration and the caller are known:
/// the accounts it may see, the format and the report's shape.
struct ReportRequest {
  std::int64_t unit = 0;  // --time-unit, kDynamicUnit for the window's own choice
  core::StatsConfig config;
  core::AccountIds accounts;
  core::Caller caller;
  Directory directory;
  ReportScope scope;
  const OutputFormatRow* format = nullptr;
  ReportShape shape;
  bool unit_given = false;  // --time-unit named; else a format with a width of its own takes it
};

/// The time unit, the choice words, the configuration, the scope and the shape, each error in
/// that order. A refusal, a format asked for a report it does not write, or a column word the
/// formats people read do not know is an outcome. A helper that fails is a warning in `warnings`.
core::RunResult<std::variant<ReportRequest, Refusal, Misuse>> request_report(const Cli& cli, std::int64_t now,
                                                                             Warnings* warnings = nullptr);

/// The shape of a report as the command line's columns, order, filters and limit say.
core::RunResult<ReportShape> shape_of(const Cli& cli);

/// Where a request's rows are read: the open database and the server id the caller may read.
struct ReportSource {
  db::StatsDb db;
  std::string server_id;
};

/// Opens the configured database and chooses the server id (asked for by `requested`); a
/// server id the caller may not read is a refusal.
core::RunResult<std::variant<ReportSource, Refusal>> open_source(const ReportRequest& request,
                                                                 const std::optional<std::string>& requested,
                                                                 std::int64_t now);

/// What the queries select for `range` of the request's scope.
Selection select_window(const ReportRequest& request, const ReportScope& scope, const std::string& server_id,
                        const TimeRange& range);

/// How the reports are computed: `how`, with the configuration's threads.
db::Evaluation evaluation_of(const ReportRequest& request, const db::Evaluation& how);

/// The rows of the window: QEX usage and brell samples, as the shape wants them. A summary is
/// read through `following` when one is given (a view that refreshes it).
core::RunResult<Readings> read_usage(db::StatsDb& db, const ReportShape& shape, const Selection& sel,
                                     const db::Evaluation& how, db::SlidingSummary* following = nullptr);

/// The outside programs' answers that a report asks for.
struct Answers {
  std::function<std::unordered_set<std::int64_t>()> administrators;
  std::function<AccountInfo(const std::vector<MergedRow>&, const std::vector<db::UsageRecord>&)> account_information;
  std::function<plugins::BrellLimitTable(const std::vector<std::string>&)> brell_limits;
  std::function<plugins::BrellStatus()> brell_status;
  AccountNames* names = nullptr;

  /// Asked of the panel helper, brell's helper and tool, and the account database, every time; a
  /// helper that fails is a warning in `warnings`.
  static Answers system(const ReportRequest& request, AccountNames& names, Warnings* warnings = nullptr);
};

/// How a report reaches its reader: the text the format's writer makes of it, or what a live
/// view keeps of it.
using ReportWriter = std::function<std::string(const report::Report&)>;

/// How a live view arranges a summary's accounts before they are cut at the limit: only those
/// whose user, domain or reseller holds a text (letter case ignored), in reverse order.
struct RowArrangement {
  std::string holding;
  bool reversed = false;
};

/// The facts of a run that every report shares.
struct Context {
  const OutputFormatRow& format;
  const TimeContext& clock;
  db::StatsDb& db;
  core::DbType database;
  core::AccountIds accounts;
  core::Caller caller;
  const Answers& answers;
  const ReportWriter& write;
  bool release_rows = true;  // a history's rows go back to the system as they are written
  const RowArrangement* arrange = nullptr;
  db::Evaluation how{};                        // how the further lookups of the reports for people are computed
  const CursorRun* cursor = nullptr;           // --since-cursor: the report follows on from it
  std::optional<CursorState>* next = nullptr;  // and here the state the file takes after it
};

/// The report of the window's rows, as `ctx.write` gives it: a history when the selection names
/// one account, else the summary (cross-filtered, administrators left out, resellers apart).
std::string report_text(Readings readings, const ReportShape& shape, const Selection& sel, const Context& ctx);

}  // namespace tessaro::cli
