// The brell sample statement, its row conversion, and the LIMIT cap applied to a statement text.
#include "db/queries/brell_history.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/numbers.h"
#include "core/text.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/brell_scan.h"
#include "db/queries/statement.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

enum Col : std::size_t {
  kTs,
  kUid,
  kSumCpu,
  kSumWrite,
  kSumRead,
  kLimitCpu,
  kLimitRead,
  kLimitWrite,
  kCause,
  kColCount
};
constexpr std::array<std::string_view, kColCount> kColumnNames{"ts",
                                                               "uid",
                                                               "sum_cpu",
                                                               "sum_write",
                                                               "sum_read",
                                                               "limit_cpu_on_period_end",
                                                               "limit_read_on_period_end",
                                                               "limit_write_on_period_end",
                                                               "cause_of_restrict"};

std::array<std::size_t, kColCount> index_columns(const ResultSet& rows) {
  std::array<std::size_t, kColCount> ix{};
  ix.fill(kMissing);
  const auto& cols = rows.columns();
  for (std::size_t c = 0; c < cols.size(); ++c)
    for (std::size_t k = 0; k < kColCount; ++k)
      if (core::iequals_ascii(cols[c], kColumnNames[k])) ix[k] = c;
  return ix;
}

BrellSample convert_row(const ResultSet& rows, std::size_t r, const std::array<std::size_t, kColCount>& ix) {
  auto i64 = [&](Col c) -> std::int64_t {
    return ix[c] == kMissing ? 0 : core::parse_i64(rows.value(r, ix[c])).value_or(0);
  };
  auto f64 = [&](Col c) -> double {
    return ix[c] == kMissing ? 0.0 : core::parse_f64(rows.value(r, ix[c])).value_or(0.0);
  };
  return BrellSample{i64(kTs),       i64(kUid),       f64(kSumCpu),     f64(kSumWrite), f64(kSumRead),
                     i64(kLimitCpu), i64(kLimitRead), i64(kLimitWrite), i64(kCause)};
}

// The statement with the server-id marker; the LIMIT is the requested one capped at the ceiling.
std::string brell_query_text(const BrellQueryParams& p) {
  std::string text = fmt::format(
      "SELECT ts, uid, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
      "limit_write_on_period_end, cause_of_restrict FROM qex_stats2_history_brell WHERE server_id = {} AND ts >= {} "
      "AND ts < {}",
      kServerIdMarker, p.from, p.to);
  if (p.uid) {
    fmt::format_to(std::back_inserter(text), " AND uid = {}", *p.uid);
  } else {
    append_id_filter(text, "uid", p.uids);
  }
  const std::uint64_t limit = p.limit > 0 ? std::min<std::uint64_t>(p.limit, kBrellRowCeiling) : kBrellRowCeiling;
  fmt::format_to(std::back_inserter(text), " ORDER BY ts ASC LIMIT {}", limit);
  return text;
}

}  // namespace

std::string build_brell_query(DbType db_type, const BrellQueryParams& p) {
  return finish_statement(db_type, brell_query_text(p), p.server_id).sql;
}

core::Result<std::vector<BrellSample>> query_brell_history(StatsDb& db, const BrellQueryParams& params) {
  const SqlStatement st = finish_statement(db.type(), brell_query_text(params), params.server_id);
  const bool typed = db.type() == DbType::Sqlite && sqlite_evaluation() == SqliteEvaluation::InProcess;
  if (auto* sqlite = typed ? dynamic_cast<SqliteBackend*>(&db.backend()) : nullptr) {
    if (auto samples = scan_brell_samples(*sqlite, st.sql, params.server_id)) return std::move(*samples);
  }
  auto rows = run_statement(db, st);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const auto ix = index_columns(*rows);
  std::vector<BrellSample> samples;
  samples.reserve(rows->row_count());
  for (std::size_t r = 0; r < rows->row_count(); ++r) samples.push_back(convert_row(*rows, r, ix));
  return samples;
}

std::string cap_row_count(std::string_view sql, std::uint64_t max_rows) {
  std::string_view text = core::trim(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  text = core::trim_end(text);

  // ASCII upper-casing keeps byte positions, so offsets found in the copy apply to the text.
  const std::string upper = core::ascii_upper(text);
  constexpr std::string_view kLimit = " LIMIT ";
  constexpr std::string_view kOffset = " OFFSET ";
  const std::size_t at = upper.rfind(kLimit);
  if (at == std::string::npos) return fmt::format("{}{}{}", text, kLimit, max_rows);

  const std::string_view head = core::trim_end(text.substr(0, at));
  const std::string_view rest = text.substr(at + kLimit.size());
  const std::size_t off = std::string_view(upper).substr(at + kLimit.size()).find(kOffset);
  const std::string_view count_text = off == std::string_view::npos ? rest : rest.substr(0, off);
  const std::string_view tail = off == std::string_view::npos ? std::string_view{} : rest.substr(off);

  const auto count = core::parse_u64(core::trim(count_text));
  if (!count) return std::string(text);
  return fmt::format("{}{}{}{}", head, kLimit, std::min(*count, max_rows), tail);
}

}  // namespace tessaro::db
