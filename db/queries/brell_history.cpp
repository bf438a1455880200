// The brell sample statement and its driver: a typed scan on SQLite, else its rows read as text.
#include "db/queries/brell_history.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "core/numbers.h"
#include "db/queries/brell_scan.h"
#include "db/queries/stats_schema.h"
#include "db/queries/statement.h"

namespace tessaro::db {
namespace {

// Row r of the statement's result, its columns in kBrellColumns order; a value that is no number
// reads as 0.
BrellSample convert_row(const ResultSet& rows, std::size_t r) {
  auto cell = [&](BrellColumn c) { return c < rows.column_count() ? rows.value(r, c) : std::string_view{}; };
  auto i64 = [&](BrellColumn c) -> std::int64_t { return core::parse_i64(cell(c)).value_or(0); };
  auto f64 = [&](BrellColumn c) -> double { return core::parse_f64(cell(c)).value_or(0.0); };
  return BrellSample{i64(kBrellTs),        i64(kBrellUid),        f64(kBrellSumCpu),
                     f64(kBrellSumWrite),  f64(kBrellSumRead),    i64(kBrellLimitCpu),
                     i64(kBrellLimitRead), i64(kBrellLimitWrite), i64(kBrellCause)};
}

}  // namespace

// The LIMIT is the requested one capped at the ceiling.
std::string brell_query_text(const BrellQueryParams& p) {
  std::string text = fmt::format("SELECT {} FROM {} WHERE server_id = {} AND ts >= {} AND ts < {}", kBrellColumns,
                                 kBrellTable, kServerIdMarker, p.from, p.to);
  if (p.uid) {
    fmt::format_to(std::back_inserter(text), " AND uid = {}", *p.uid);
  } else {
    append_id_filter(text, "uid", p.uids);
  }
  const std::uint64_t limit = p.limit > 0 ? std::min<std::uint64_t>(p.limit, kBrellRowCeiling) : kBrellRowCeiling;
  fmt::format_to(std::back_inserter(text), " ORDER BY ts ASC LIMIT {}", limit);
  return text;
}

std::string build_brell_query(DbType db_type, const BrellQueryParams& p) {
  return finish_statement(db_type, brell_query_text(p), p.server_id).sql;
}

core::Result<std::vector<BrellSample>> query_brell_history(StatsDb& db, const BrellQueryParams& params,
                                                           const Evaluation& how) {
  const std::string text = brell_query_text(params);
  const auto sqlite = in_process_connection(db, how);
  auto typed = sqlite ? scan_brell_samples(**sqlite, text, params.server_id)
                      : InProcess<std::vector<BrellSample>>(std::unexpected(sqlite.error()));
  note_evaluation("query_brell_history: samples", typed);
  if (typed) return std::move(*typed);
  // The statement would wait for the lock as long again.
  if (sqlite && (*sqlite)->locked_out())
    return std::unexpected(core::StatsError::database((*sqlite)->lock_wait_failure()));

  auto rows = run_statement(db, finish_statement(db.type(), text, params.server_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<BrellSample> samples;
  samples.reserve(rows->row_count());
  for (std::size_t r = 0; r < rows->row_count(); ++r) samples.push_back(convert_row(*rows, r));
  return samples;
}

}  // namespace tessaro::db
