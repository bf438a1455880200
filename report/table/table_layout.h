// The columns of a report table: which cells a table has, how wide each one is for the records at
// hand, and which columns are left out, in a fixed order, when the terminal is too narrow.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "report/local_time.h"
#include "report/records.h"
#include "report/report.h"
#include "report/safe_text.h"

namespace tessaro::report {

/// What a cell shows.
enum class CellKind {
  Marker,  // "!" for faults, "+" for a share near its limit
  Id,
  User,
  AllFaults,  // every resource's faults together (when the report is ordered or filtered by them)
  Reseller,
  Domain,
  Name,        // a reseller's name
  Date,        // a bucket's local date, shown when it changes
  Time,        // a bucket's local time with its UTC offset
  FirstFault,  // an account's first and last faults in the window, local time
  LastFault,
  Server,         // a fleet record's server
  Newest,         // how long ago a server's newest instant row was written
  Accounts,       // a server's accounts with data
  Faulty,         // ... with faults
  NearCount,      // ... near a limit
  StreakBuckets,  // a streak report's: the buckets of the account's streak
  StreakFirst,    // the local time of the first of them
  StreakLast,     // and of the last
  Usage,
  Limit,
  Share,
  Faults,
  MysqlUsage,
  MysqlLimit,
  MysqlShare,
  MysqlRestricted,  // the samples brell restricted
};

/// How a cell is coloured.
enum class Style { Plain, Fault, Near };

struct TableColumn {
  CellKind kind = CellKind::Id;
  std::size_t figure = 0;  // the ColumnSet column of a figure cell
  std::string group{};     // the label above a group of columns, on the group's first column
  std::string header{};
  std::size_t group_id = 0;
  int drop_rank = 0;          // 0: always shown; otherwise the lowest rank is left out first
  std::size_t max_cells = 0;  // a text longer than this is cut with "…" (0: no cap)
  bool bytes = false;         // sizes in IEC units
  bool rate = false;          // sizes per second
  int decimals = 0;
  // Measured over the records:
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  bool fractional = false;
  std::size_t width = 0;
  bool shown = true;
};

/// Which table: a summary's accounts, a summary's resellers, a history's buckets, a fleet's
/// servers or its accounts across servers.
enum class TableKind { Accounts, Resellers, Buckets, Servers, FleetAccounts };

/// The figures of a record that a table shows, with the shares and markers worked out.
class TableLayout {
 public:
  TableLayout(TableKind kind, const ReportInfo& info, double near_limit_percent, const LocalClock& clock,
              Charset charset = Charset::Utf8);

  /// First pass: widens the columns for one record.
  void measure(const Record& r);
  /// Sets every column's width and leaves out columns, in their fixed order, until a line fits
  /// `width` cells (0: no limit); then cuts names as far as needed.
  void fit(std::size_t width);

  const std::vector<TableColumn>& columns() const { return columns_; }
  /// The groups left out, by their labels, in table order.
  std::vector<std::string> left_out() const;
  /// The cells of a line, separators included.
  std::size_t line_width() const;
  bool shows_seconds() const { return seconds_; }

  /// Writes one cell's text (unpadded) and gives its style. `previous` is the last bucket's
  /// local time (for the date shown when it changes), null for the first line.
  Style cell(const TableColumn& c, const Record& r, const LocalTime* previous, std::string& out) const;
  /// The same for a figure's cell.
  Style figure_cell(const TableColumn& c, const Record& r, std::string& out) const;
  /// The marker of a record: "!" when it has faults (or restricted MySQL samples), "+" when a
  /// share reaches the limit mark.
  std::string marker(const Record& r) const;
  /// Whether the marker of a record stands only for figures in left-out columns.
  bool marked_by_left_out(const Record& r) const;

  /// Cells between two columns of one group, and between groups.
  static constexpr std::size_t kGap = 1;
  static constexpr std::size_t kGroupGap = 2;

 private:
  void add(TableColumn c);
  // A streak report's cell of the account's streak: its buckets, its first or its last.
  void streak_cell(CellKind kind, const Record& r, std::string& out) const;
  void shrink_names(std::size_t width, std::size_t floor);
  void add_figure_groups(const ReportInfo& info, TableKind kind);
  bool near(double usage, double limit) const;
  struct Marks {
    bool faults = false;
    bool near = false;
  };
  // The marks a record's figures give; only those of shown columns, when `shown_only`.
  Marks marks(const Record& r, bool shown_only) const;
  bool column_shown(std::size_t figure, CellKind kind) const;
  void note_shown_figures();
  // A fault's local time: the clock where the window lies within one local day, else the date too.
  void append_fault_time(std::string& out, std::int64_t instant) const;

  std::vector<TableColumn> columns_;
  const ReportInfo& info_;
  double near_;
  const LocalClock& clock_;
  Charset charset_;
  bool mysql_;
  bool seconds_ = false;
  std::size_t next_group_ = 0;
  // Per ColumnSet column, after fit: whether its QEX faults and its MySQL usage are shown.
  std::vector<char> faults_shown_, mysql_shown_;
};

}  // namespace tessaro::report
