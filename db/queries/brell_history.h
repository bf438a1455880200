// The brell (MySQL limiter) sample query, with the LIMIT cap it applies, and its driver.
#pragma once

#include <cstdint>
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

/// The statement text with the server-id marker.
std::string brell_query_text(const BrellQueryParams& params);
/// The statement text (with the marker of db_type) before it is run.
std::string build_brell_query(DbType db_type, const BrellQueryParams& params);
/// The samples of the window: read by storage class on SQLite, else through the generic text
/// decoding.
core::Result<std::vector<BrellSample>> query_brell_history(StatsDb& db, const BrellQueryParams& params,
                                                           const Evaluation& how = {});

}  // namespace tessaro::db
