// What the summary statement does once every account's figures are known: its HAVING clause, its
// ORDER BY <key> DESC, id ASC and its LIMIT, applied in-process to finished figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/group_figures.h"
#include "db/queries/statement.h"
#include "db/queries/usage.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// The HAVING clause: the usage conditions OR-ed, the fault conditions OR-ed, both groups AND-ed.
class Having {
 public:
  /// The clause of `params`, with its thresholds as the engine reads the statement's literals.
  static InProcess<Having> make(SqliteBackend& db, const QueryParams& params);

  bool empty() const { return usage_.empty() && faults_.empty(); }
  bool keeps(const GroupFigures& g) const;

 private:
  std::vector<std::size_t> usage_;
  std::vector<std::size_t> faults_;
  SqlNumber ratio_;
  SqlNumber threshold_;
};

/// ORDER BY <key> DESC, id ASC: averages compare as doubles, the other figures as integers.
class SortOrder {
 public:
  explicit SortOrder(Aggregate key);
  /// Whether account `a` with figures `fa` comes before account `b` with figures `fb`.
  bool before(std::int64_t a, const GroupFigures& fa, std::int64_t b, const GroupFigures& fb) const;

 private:
  std::int64_t integer_key(const GroupFigures& g) const;
  const Resource* resource_;
  std::size_t index_;
  Figure figure_;
};

/// The summary's records from the finished figures of `count` accounts (account i is id_of(i)
/// with figures_of(i)): those the HAVING clause keeps, in the statement's order, cut at its limit.
template <class IdOf, class FiguresOf>
InProcess<std::vector<UsageRecord>> summary_records(SqliteBackend& db, const QueryParams& params, std::size_t count,
                                                    IdOf id_of, FiguresOf figures_of) {
  const auto having = Having::make(db, params);
  if (!having) return std::unexpected(having.error());
  std::vector<std::size_t> kept;
  kept.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (having->empty() || having->keeps(figures_of(i))) kept.push_back(i);
  const SortOrder order(params.order_by);
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return order.before(id_of(a), figures_of(a), id_of(b), figures_of(b));
  });
  if (params.limit > 0 && kept.size() > params.limit) kept.resize(params.limit);
  std::vector<UsageRecord> records;
  records.reserve(kept.size());
  for (const std::size_t i : kept) records.push_back(make_usage_record(id_of(i), params, figures_of(i).as_read()));
  return records;
}

}  // namespace tessaro::db
