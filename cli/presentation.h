// How a report meets its reader: for a table, the terminal's width and the colour rule; for
// every format with local times, the zone. The writers themselves are declared with their rows
// in cli/formats.h.
#pragma once

#include <cstddef>
#include <string>

#include "cli/formats.h"
#include "cli/time_range.h"
#include "report/local_time.h"
#include "report/report.h"
#include "report/table/table.h"

namespace tessaro::cli {

struct Terminal {
  bool is_terminal = false;
  std::size_t columns = 0;  // its width; 0 when it is not a terminal
};

/// Standard output: whether it is a terminal and, if so, its width (its own size, else COLUMNS,
/// else 80).
Terminal stdout_terminal();

/// The width of a terminal whose size reads as `size` (0: unknown), with COLUMNS as given.
std::size_t terminal_width(std::size_t size, const char* columns_variable);

/// --color: always, never, or auto: on a terminal unless NO_COLOR is set and not empty.
bool use_color(ColorChoice choice, bool is_terminal, const char* no_color);

/// The table at `width` cells (0: every column), coloured or not, as --format table writes it;
/// `sections`, when given, says where its parts begin.
std::string table_at(const report::Report& report, const WriteContext& context, std::size_t width, bool color,
                     report::TableSections* sections = nullptr);

/// The local time zone of the run (UTC when it has none) as the report writers ask for it; the
/// lookup refers to `clock`, which must outlive it.
report::ZoneLookup zone_lookup(const TimeContext& clock);

}  // namespace tessaro::cli
