// The report as a table for people at a terminal: one line per account or bucket, figures in
// their units with the share of the limit, faults and closeness to a limit marked and coloured,
// fitted to the terminal's width, with the window above and the counts and notes below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/local_time.h"
#include "report/fleet.h"
#include "report/report.h"

namespace tessaro::report {

struct TableOptions {
  std::size_t width = 0;              // the terminal's columns; 0: not a terminal, every column
  bool color = false;                 // faults red, shares near the limit yellow
  double near_limit_percent = 90;     // the share from which a figure counts as near its limit
  const LocalClock* clock = nullptr;  // local times (UTC without one)
  std::int64_t gap_tolerance = 120;   // seconds of missing data at either end of the window that need no note
};

/// Where the parts of a table's text begin (byte offsets): its first table's two header lines,
/// the line of its first record, and what follows its last (counts, more tables, notes). The
/// window line comes before them.
struct TableSections {
  std::size_t head = 0;
  std::size_t records = 0;
  std::size_t tail = 0;
};

/// The whole text, ending in a line feed; `sections`, when given, says where its parts begin.
std::string table_text(const Report& report, const TableOptions& options, TableSections* sections = nullptr);
/// A fleet report: the servers' table, then the accounts across servers.
std::string fleet_table_text(const FleetReport& report, const TableOptions& options);

}  // namespace tessaro::report
