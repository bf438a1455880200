// Format-neutral records of a report: who or what each record is about and, per column, the
// figures of each source with the report's rules applied once (names and "N/A", zero figures,
// memory in bytes, the MySQL figures and their limits). Writers only spell them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/account_id.h"
#include "db/queries/resources.h"
#include "plugins/brell_limits.h"
#include "plugins/panel_helper.h"
#include "report/merged_row.h"

namespace tessaro::report {

/// The rules a report follows. The panels' document keeps its contract, quirks included: brell
/// samples matched by exact time, one row limit shared by accounts, reseller containers and
/// samples, the sample ceiling, zeros where a source is missing. The formats people read show what
/// the data say: one row per bucket in time order, hourly rows an hour wide, N accounts with
/// their own figures, MySQL figures over the window, a blank where a source has nothing.
enum class Rules { Contract, People };

/// A figure as the report has it: a floating-point number or an integer (formats that tell the
/// two apart, as JSON does, keep the difference).
struct Number {
  bool integer = false;
  double real = 0;
  std::int64_t whole = 0;

  /// A float; one that is not finite is the integer 0.
  static Number of(double v);
  static Number of(std::int64_t v) { return Number{true, 0, v}; }
  double value() const { return integer ? static_cast<double>(whole) : real; }
};

/// One column of the report.
struct ReportColumn {
  std::string name{};                             // as requested ("cpu"), or an unknown name ("disk")
  const db::Resource* resource = nullptr;         // null for a name that is no resource: zero figures
  bool qex = false;                               // requested: carries the QEX figures
  db::MysqlFigure mysql = db::MysqlFigure::None;  // the MySQL figure it carries where a record has them
  bool qex_beside_mysql = false;                  // a MySQL-only report: a QEX 0.0 beside the MySQL figure
};

/// The report's columns, each name once, in byte order (the order of the document's keys), and
/// the order in which the command line asked for them.
struct ColumnSet {
  std::vector<ReportColumn> columns;
  /// Positions in `columns` in request order; the MySQL figures where "mysql" was asked for,
  /// each column that carries one (CPU, then I/O) as one entry with `mysql_figures` set.
  struct Shown {
    std::size_t column;
    bool mysql_figures;
  };
  std::vector<Shown> request_order;
  bool faults = false;  // a QEX column was requested: records carry fault counts
};

/// One column the command line asks for: a resource, the MySQL figures, or a word that names
/// neither (the document keeps it under that word, with zero figures).
struct RequestedColumn {
  const db::Resource* resource = nullptr;
  bool mysql = false;
  std::string word;  // neither: the lower-cased word

  /// What a lower-cased --show word asks for.
  static RequestedColumn named(std::string_view word);
  /// The column's name in the document.
  std::string_view name() const;
  bool operator==(const RequestedColumn&) const = default;
};
using ColumnRequest = std::vector<RequestedColumn>;

/// The columns of a request in request order, repeats allowed.
ColumnSet make_column_set(const ColumnRequest& requested);

/// The figures of one column in one record.
struct ColumnFigures {
  Number usage;             // QEX average (a float)
  Number limit;             // QEX limit (a float)
  std::int64_t faults = 0;  // QEX fault count
  Number mysql_usage;       // MySQL: the CPU a float, the I/O an integer
  std::int64_t mysql_limit = 0;
};

/// An account, a reseller container, a history's bucket; in a fleet report an account of some
/// server, or a server with its totals.
enum class RecordKind { Account, Reseller, Bucket, FleetAccount, Server };

/// What a server's record counts of its accounts.
struct ServerCounts {
  std::int64_t accounts = 0;    // with rows in the window
  std::int64_t faulty = 0;      // with at least one fault
  std::int64_t near_limit = 0;  // with an average at or above the near share of a limit
  std::int64_t newest = 0;      // its newest instant row; 0 when none was found
  bool stopped = false;         // its collector wrote nothing lately
  bool local = false;           // the server this host's configuration names
};

/// An account's sustained limit: how many of the streak's buckets it faulted in (or stood at the
/// share in), and the start of the first and of the last of them.
struct StreakFigures {
  std::int64_t buckets = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const StreakFigures&) const = default;
};

/// One record; writers reuse one object for a whole list.
struct Record {
  RecordKind kind = RecordKind::Account;
  std::int64_t id = 0;    // the account or the reseller container; for a bucket, the history's account
  std::int64_t from = 0;  // the bucket, or the summary's window
  std::int64_t to = 0;
  std::string username, domain, reseller;  // an account
  std::string name;                        // a reseller
  std::string server;                      // a fleet record's server
  ServerCounts counts;                     // a server's
  bool has_qex_row = false;                // figures read from QEX (else its QEX figures are 0)
  bool has_mysql = false;                  // carries MySQL figures
  std::vector<ColumnFigures> figures;      // one per ColumnSet column (a server: summed usage and limits)
  // What the reports for people show besides:
  bool has_mysql_samples = false;     // MySQL usage read from samples (without, only the limits are known)
  bool has_mysql_limit = false;       // the MySQL limits are known (from a sample or the brell helper)
  std::int64_t mysql_samples = 0;     // the samples behind the MySQL figures
  std::int64_t mysql_restricted = 0;  // of them, those brell restricted
  std::int64_t any_faults = 0;        // the faults of every resource together
  std::optional<std::int64_t> first_fault, last_fault;  // a summary account's first and last fault
  std::optional<StreakFigures> streak;                  // a streak report's account

  /// Whether the column appears in this record, and with which sources.
  bool shows(const ReportColumn& c) const {
    if (kind == RecordKind::Server) return c.qex && summed(c);
    return c.qex || (has_mysql && c.mysql != db::MysqlFigure::None);
  }
  /// Whether a server's record adds up the column's usage and limits over its accounts (it
  /// counts the faults of every column).
  static bool summed(const ReportColumn& c);
  bool shows_qex(const ReportColumn& c) const {
    if (kind == RecordKind::Server) return shows(c);
    return c.qex || (has_mysql && c.qex_beside_mysql);
  }
  bool shows_mysql(const ReportColumn& c) const { return has_mysql && c.mysql != db::MysqlFigure::None; }
};

/// What the panel helper told about the report's accounts.
struct PanelAccount {
  std::string domain;
  std::string reseller;
};
struct AccountInfo {
  std::unordered_map<std::int64_t, plugins::UserInfo> by_uid;
  std::unordered_map<std::string, PanelAccount> by_name;
};

using NameForUid = std::function<std::optional<std::string>(std::int64_t)>;

/// Per account, the times of its first and last faulting rows in the window.
struct FaultSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
using FaultTimes = std::unordered_map<std::int64_t, FaultSpan>;

/// The user name whose brell limits a row without a brell sample takes: the panel's name for a
/// summary key, the account database's name for a history's account id; empty when unknown.
std::string limits_user_name(std::int64_t key, MatchBy by, const AccountInfo& info, const NameForUid& name_for_uid);

/// Whether a report carries MySQL figures (the "mysql" column on a server with brell configured).
enum class MysqlFigures { Wanted, NotWanted };

/// The streaks of a streak report, by account id.
using StreakTable = std::unordered_map<std::int64_t, StreakFigures>;

/// Builds the three record forms. Everything it holds is complete when it is built.
class RecordBuilder {
 public:
  struct Inputs {
    const ColumnSet& columns;
    std::int64_t from = 0;  // the window
    std::int64_t to = 0;
    std::int64_t bucket_width = 0;
    MysqlFigures mysql = MysqlFigures::NotWanted;
    core::AccountIds accounts;
    const AccountInfo& info;
    const plugins::BrellLimitTable& limits;
    NameForUid name_for_uid;
    const FaultTimes* fault_times = nullptr;  // a summary's first and last faults (people)
    const StreakTable* streaks = nullptr;     // a streak report's
  };
  explicit RecordBuilder(Inputs in) : in_(std::move(in)) {}

  void summary(const MergedRow& row, Record& out) const;
  void reseller(const db::UsageRecord& row, Record& out) const;
  /// A bucket of the history of `account_id` (the row's key is the bucket start).
  void bucket(const MergedRow& row, std::int64_t account_id, Record& out) const;

 private:
  void reseller_fields(std::int64_t key, std::int64_t owner, const plugins::UserInfo* info, const db::UsageRecord* qex,
                       Record& out) const;
  void fill_figures(const MergedRow& row, std::int64_t limits_key, MatchBy by, MysqlFigures mysql, Record& out) const;
  std::string name_or_na(std::int64_t owner) const;
  std::optional<StreakFigures> streak_of(std::int64_t key) const;

  Inputs in_;
};

/// Signed 64-bit conversion that truncates toward zero, saturates, and maps NaN to 0.
std::int64_t saturating_i64(double value);

}  // namespace tessaro::report
