// Where a window's data begin and end: the first and the last sampling instant the collector
// recorded in it, so that a report can say when its window reaches past the data; and where the
// server's data end at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/engine/database.h"

namespace tessaro::db {

/// The first and the last instant with data in a window.
struct DataSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const DataSpan&) const = default;
};

/// The span of the server's sampling instants (the id 0 rows) in [from, to): raw instants as
/// stamped, an hourly row as the hour that ends at its stamp (cut to the window). Nothing when
/// the window holds none.
core::Result<std::optional<DataSpan>> find_data_span(StatsDb& db, const std::string& server_id, std::int64_t from,
                                                     std::int64_t to);

/// The server's newest sampling instant (its latest raw id 0 row) by one index lookup; nothing
/// when it has none. On SQLite, an error once the file has been removed or replaced: the open
/// connection would go on reading the old one.
core::Result<std::optional<std::int64_t>> find_newest_instant(StatsDb& db, const std::string& server_id);

}  // namespace tessaro::db
