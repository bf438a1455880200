// The brell (MySQL limiter) sample query, with the LIMIT cap it applies, and its driver.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/engine/database.h"
#include "db/queries/evaluation.h"

namespace tessaro::db {

struct BrellQueryParams {
  std::optional<std::int64_t> uid;
  std::string server_id;
  std::optional<std::vector<std::int64_t>> uids;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint32_t limit = 0;
};

struct BrellSample {
  std::int64_t ts = 0;
  std::int64_t uid = 0;
  double sum_cpu = 0;
  double sum_write = 0;
  double sum_read = 0;
  std::int64_t limit_cpu_on_period_end = 0;
  std::int64_t limit_read_on_period_end = 0;
  std::int64_t limit_write_on_period_end = 0;
  std::int64_t cause_of_restrict = 0;
};

inline constexpr std::uint64_t kBrellRowCeiling = 100000;

/// Every sample of one account in the window (a summary) or in one bucket (a history), folded:
/// what the reports for people show of MySQL.
struct BrellFigures {
  std::int64_t key = 0;         // the account, or the bucket's start
  std::int64_t samples = 0;     // how many samples
  std::int64_t restricted = 0;  // how many of them were restricted (cause_of_restrict not 0)
  double sum_cpu = 0;           // sum_cpu over the samples
  double sum_io = 0;            // sum_read + sum_write over the samples
  // The latest sample's limits (of samples stamped alike, the greatest of each).
  std::int64_t latest = 0;  // its time
  std::int64_t limit_cpu = 0;
  std::int64_t limit_read = 0;
  std::int64_t limit_write = 0;

  void add(const BrellSample& s);
  double mean_cpu() const { return samples > 0 ? sum_cpu / static_cast<double>(samples) : 0; }
  double mean_io() const { return samples > 0 ? sum_io / static_cast<double>(samples) : 0; }
  bool operator==(const BrellFigures&) const = default;
};

/// The statement that folds the window's samples per account on the server: every sample counted
/// (no row ceiling), the latest sample's limits joined back, in account order.
std::string brell_window_query_text(const BrellQueryParams& params);
/// Per account, every sample of the window folded, in account order: scanned in-process on SQLite,
/// else by brell_window_query_text. `params.limit` plays no part.
core::Result<std::vector<BrellFigures>> query_brell_windows(StatsDb& db, const BrellQueryParams& params,
                                                            const Evaluation& how = {});

/// Where a sample's time falls: the start of its bucket.
using BucketOf = std::function<std::int64_t(std::int64_t ts)>;
/// The window's samples (no row ceiling, `params.limit` plays no part) folded into the buckets
/// that `bucket_of` puts them in, in ascending bucket order. A history's samples: one account's.
core::Result<std::vector<BrellFigures>> query_brell_buckets(StatsDb& db, const BrellQueryParams& params,
                                                            const BucketOf& bucket_of, const Evaluation& how = {});

/// The statement text with the server-id marker.
std::string brell_query_text(const BrellQueryParams& params);
/// The statement text (with the marker of db_type) before it is run.
std::string build_brell_query(DbType db_type, const BrellQueryParams& params);
/// The samples of the window: read by storage class on SQLite, else through the generic text
/// decoding.
core::Result<std::vector<BrellSample>> query_brell_history(StatsDb& db, const BrellQueryParams& params,
                                                           const Evaluation& how = {});

}  // namespace tessaro::db
