// The data span from four index lookups: the earliest and the latest instant row of each table.
#include "db/queries/data_span.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/statement.h"
#include "db/queries/stats_schema.h"

namespace tessaro::db {
namespace {

core::Result<std::optional<std::int64_t>> edge(StatsDb& db, std::string_view table, std::string_view direction,
                                               const std::string& server_id, std::int64_t from, std::int64_t to) {
  const std::string text =
      fmt::format("SELECT created FROM {} ORDER BY created {} LIMIT 1", instant_rows_of(table, from, to), direction);
  auto rows = run_statement(db, finish_statement(db.type(), text, server_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->row_count() == 0 || rows->column_count() < 1) return std::nullopt;
  return core::parse_i64(rows->value(0, 0));
}

}  // namespace

core::Result<std::optional<DataSpan>> find_data_span(StatsDb& db, const std::string& server_id, std::int64_t from,
                                                     std::int64_t to) {
  std::optional<DataSpan> span;
  const auto widen = [&span](std::int64_t first, std::int64_t last) {
    if (!span) span = DataSpan{first, last};
    span->first = std::min(span->first, first);
    span->last = std::max(span->last, last);
  };
  for (const bool hourly : {false, true}) {
    const std::string_view table = hourly ? kHourlyTable : kRawTable;
    auto first = edge(db, table, "ASC", server_id, from, to);
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = edge(db, table, "DESC", server_id, from, to);
    if (!last) return std::unexpected(std::move(last.error()));
    if (!*first || !*last) continue;
    widen(hourly ? std::max(from, hour_start(**first)) : **first, **last);
  }
  return span;
}

core::Result<std::optional<std::int64_t>> find_newest_instant(StatsDb& db, const std::string& server_id) {
  if (auto* sqlite = dynamic_cast<SqliteBackend*>(&db.backend()); sqlite != nullptr && sqlite->file_moved())
    return std::unexpected(core::StatsError::database("the database file was removed or replaced"));
  return edge(db, kRawTable, "DESC", server_id, INT64_MIN, INT64_MAX);
}

}  // namespace tessaro::db
