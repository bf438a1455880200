// The brell sample statement and its driver: a typed scan on SQLite, else its rows read as text.
#include "db/queries/brell_history.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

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

// The accounts of the statement's filter.
std::string account_filter(const BrellQueryParams& p) {
  std::string filter;
  if (p.uid) {
    filter = fmt::format(" AND uid = {}", *p.uid);
  } else {
    append_id_filter(filter, "uid", p.uids);
  }
  return filter;
}

// `columns` of the window's samples, in no particular order and without a ceiling.
std::string brell_samples_text(const BrellQueryParams& p, std::string_view columns = kBrellColumns) {
  return fmt::format("SELECT {} FROM {} WHERE server_id = {} AND ts >= {} AND ts < {}{}", columns, kBrellTable,
                     kServerIdMarker, p.from, p.to, account_filter(p));
}

// The two scans of the in-process window fold (brell_scan.h).
std::string window_sums_text(const BrellQueryParams& p) {
  return brell_samples_text(p, "ts, uid, sum_cpu, sum_write, sum_read, cause_of_restrict");
}
std::string latest_limits_text(const BrellQueryParams& p) {
  return fmt::format(
      "SELECT ts, uid, limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end FROM {} WHERE "
      "server_id = {} AND ts IN ({}){}",
      kBrellTable, kServerIdMarker, kLatestTimesMarker, account_filter(p));
}

// A statement's value text as a sample's integer or float would read it: 0 when it is no number.
std::int64_t integer_of(std::string_view text) { return core::parse_i64(text).value_or(0); }
double float_of(std::string_view text) { return core::parse_f64(text).value_or(0.0); }

// Converts the rows of the plain sample statement and folds each into its bucket; the buckets
// stay in ascending order (samples mostly arrive in time order: then each goes to the last one).
class BucketFold final : public RowSink {
 public:
  explicit BucketFold(const BucketOf& bucket_of) : bucket_of_(bucket_of) {}
  std::vector<BrellFigures> buckets;

  void columns(std::span<const std::string>) override {}
  bool row(std::span<const std::string_view> v) override {
    const auto cell = [&](BrellColumn c) { return c < v.size() ? v[c] : std::string_view{}; };
    const BrellSample s{
        integer_of(cell(kBrellTs)),        integer_of(cell(kBrellUid)),        float_of(cell(kBrellSumCpu)),
        float_of(cell(kBrellSumWrite)),    float_of(cell(kBrellSumRead)),      integer_of(cell(kBrellLimitCpu)),
        integer_of(cell(kBrellLimitRead)), integer_of(cell(kBrellLimitWrite)), integer_of(cell(kBrellCause))};
    fold(s);
    return true;
  }
  void fold(const BrellSample& s) {
    const std::int64_t key = bucket_of_(s.ts);
    if (buckets.empty() || buckets.back().key < key) {
      buckets.push_back(BrellFigures{.key = key});
      buckets.back().add(s);
      return;
    }
    auto at = std::lower_bound(buckets.begin(), buckets.end(), key,
                               [](const BrellFigures& f, std::int64_t k) { return f.key < k; });
    if (at == buckets.end() || at->key != key) at = buckets.insert(at, BrellFigures{.key = key});
    at->add(s);
  }

 private:
  const BucketOf& bucket_of_;
};

// The window statement's columns.
enum WindowColumn : std::size_t {
  kWinUid,
  kWinSamples,
  kWinRestricted,
  kWinCpu,
  kWinIo,
  kWinLatest,
  kWinLimitCpu,
  kWinLimitRead,
  kWinLimitWrite
};

}  // namespace

void BrellFigures::add(const BrellSample& s) {
  ++samples;
  if (s.cause_of_restrict != 0) ++restricted;
  sum_cpu += s.sum_cpu;
  sum_io += s.sum_read + s.sum_write;
  if (samples == 1 || s.ts > latest) {
    latest = s.ts;
    limit_cpu = s.limit_cpu_on_period_end;
    limit_read = s.limit_read_on_period_end;
    limit_write = s.limit_write_on_period_end;
  } else if (s.ts == latest) {
    limit_cpu = std::max(limit_cpu, s.limit_cpu_on_period_end);
    limit_read = std::max(limit_read, s.limit_read_on_period_end);
    limit_write = std::max(limit_write, s.limit_write_on_period_end);
  }
}

std::string brell_window_query_text(const BrellQueryParams& p) {
  const std::string filter = account_filter(p);
  return fmt::format(
      "SELECT a.uid, a.samples, a.restricted, a.cpu, a.io, a.latest, MAX(l.limit_cpu_on_period_end), "
      "MAX(l.limit_read_on_period_end), MAX(l.limit_write_on_period_end) FROM (SELECT uid, COUNT(*) AS samples, "
      "SUM(CASE WHEN cause_of_restrict <> 0 THEN 1 ELSE 0 END) AS restricted, SUM(sum_cpu) AS cpu, "
      "SUM(COALESCE(sum_read, 0) + COALESCE(sum_write, 0)) AS io, MAX(ts) AS latest FROM {0} WHERE server_id = {1} "
      "AND ts >= {2} AND ts < {3}{4} GROUP BY uid) AS a JOIN {0} AS l ON l.server_id = {1} AND l.uid = a.uid AND "
      "l.ts = a.latest GROUP BY a.uid, a.samples, a.restricted, a.cpu, a.io, a.latest ORDER BY a.uid",
      kBrellTable, kServerIdMarker, p.from, p.to, filter);
}

core::Result<std::vector<BrellFigures>> query_brell_windows(StatsDb& db, const BrellQueryParams& params,
                                                            const Evaluation& how) {
  const auto sqlite = in_process_connection(db, how);
  auto scanned =
      sqlite ? scan_brell_windows(**sqlite, window_sums_text(params), latest_limits_text(params), params.server_id)
             : InProcess<std::vector<BrellFigures>>(std::unexpected(sqlite.error()));
  note_evaluation("query_brell_windows: samples", scanned);
  if (scanned) return std::move(*scanned);
  if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
  auto rows = run_statement(db, finish_statement(db.type(), brell_window_query_text(params), params.server_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<BrellFigures> out;
  out.reserve(rows->row_count());
  for (std::size_t r = 0; r < rows->row_count(); ++r) {
    const auto cell = [&](WindowColumn c) { return c < rows->column_count() ? rows->value(r, c) : std::string_view{}; };
    out.push_back(BrellFigures{.key = integer_of(cell(kWinUid)),
                               .samples = integer_of(cell(kWinSamples)),
                               .restricted = integer_of(cell(kWinRestricted)),
                               .sum_cpu = float_of(cell(kWinCpu)),
                               .sum_io = float_of(cell(kWinIo)),
                               .latest = integer_of(cell(kWinLatest)),
                               .limit_cpu = integer_of(cell(kWinLimitCpu)),
                               .limit_read = integer_of(cell(kWinLimitRead)),
                               .limit_write = integer_of(cell(kWinLimitWrite))});
  }
  return out;
}

core::Result<std::vector<BrellFigures>> query_brell_buckets(StatsDb& db, const BrellQueryParams& params,
                                                            const BucketOf& bucket_of, const Evaluation& how) {
  BucketFold fold(bucket_of);
  const std::string text = brell_samples_text(params);
  const auto sqlite = in_process_connection(db, how);
  InProcess<void> scanned =
      sqlite ? scan_each_brell_sample(**sqlite, text, params.server_id, [&](const BrellSample& s) { fold.fold(s); })
             : InProcess<void>(std::unexpected(sqlite.error()));
  note_evaluation("query_brell_buckets: samples", scanned);
  if (!scanned) {
    if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
    fold.buckets.clear();
    if (auto done = stream_statement(db, finish_statement(db.type(), text, params.server_id), fold); !done)
      return std::unexpected(std::move(done.error()));
  }
  return std::move(fold.buckets);
}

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
  if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));

  auto rows = run_statement(db, finish_statement(db.type(), text, params.server_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<BrellSample> samples;
  samples.reserve(rows->row_count());
  for (std::size_t r = 0; r < rows->row_count(); ++r) samples.push_back(convert_row(*rows, r));
  return samples;
}

}  // namespace tessaro::db
