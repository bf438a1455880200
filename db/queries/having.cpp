// The HAVING clause's conditions over integer and float figures, compared as SQLite compares them.
#include "db/queries/having.h"

#include <algorithm>

#include "db/queries/row_scan.h"

namespace tessaro::db {
namespace {

std::size_t index_of(const Resource* r) { return static_cast<std::size_t>(r - kResources.data()); }

}  // namespace

InProcess<Having> Having::make(SqliteBackend& db, const QueryParams& p) {
  Having h;
  if (p.by_usage)
    for (const Resource* r : p.by_usage->resources) h.usage_.push_back(index_of(r));
  if (p.by_fault) {
    if (p.by_fault->any) h.faults_.push_back(kAny);
    for (const Resource* r : p.by_fault->resources) h.faults_.push_back(index_of(r));
  }
  if (h.empty()) return h;
  // The thresholds as the engine reads the statement's literals.
  auto numbers =
      literal_values(db, {p.by_usage.value_or(UsageFilter{}).ratio, p.by_fault.value_or(FaultFilter{}).threshold});
  if (!numbers) return std::unexpected(numbers.error());
  h.ratio_ = (*numbers)[0];
  h.threshold_ = (*numbers)[1];
  return h;
}

bool Having::keeps(const GroupFigures& g) const {
  if (!usage_.empty() && std::none_of(usage_.begin(), usage_.end(), [&](std::size_t r) {
        // (average) / NULLIF(limit, 0) >= ratio; a limit of 0 makes the condition NULL.
        return g.limit[r] != 0 && compare_number(g.average[r] / static_cast<double>(g.limit[r]), ratio_) >= 0;
      }))
    return false;
  return faults_.empty() || std::any_of(faults_.begin(), faults_.end(), [&](std::size_t r) {
           return compare_number(r == kAny ? g.any_faults : g.faults[r], threshold_) >= 0;
         });
}

}  // namespace tessaro::db
