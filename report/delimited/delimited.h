// The report as CSV (RFC 4180) or TSV for spreadsheets, billing and awk: one header line of
// stable names, one row per account, reseller or bucket, figures in base units exactly as the
// JSON document has them, times as epoch seconds and ISO 8601.
#pragma once

#include <string>
#include <vector>

#include "report/local_time.h"
#include "report/fleet.h"
#include "report/report.h"

namespace tessaro::report {

enum class Delimiter { Comma, Tab };

struct DelimitedOptions {
  Delimiter delimiter = Delimiter::Comma;
  const LocalClock* clock = nullptr;  // the ISO 8601 times' zone (UTC without one)
};

/// The whole text: the header line and the rows, each ending in CR LF (CSV) or LF (TSV).
std::string delimited_text(const Report& report, const DelimitedOptions& options);
/// A fleet report: a row per server (its counts, faults and summed figures), then a row per
/// account of the top list, under one header line.
std::string fleet_delimited_text(const FleetReport& report, const DelimitedOptions& options);

/// The header names of a report's rows, the same for every report with the same kind and columns.
std::vector<std::string> delimited_header(const ReportInfo& info);

/// A text field as written: cleaned of controls, kept from being read as a formula by a
/// spreadsheet (a leading =, +, - or @ gets an apostrophe before it), and quoted where CSV needs
/// it.
void append_text_field(std::string& out, std::string_view text, Delimiter delimiter);

}  // namespace tessaro::report
