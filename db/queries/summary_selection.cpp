// The summary statement's HAVING clause and order over finished figures, exactly as SQLite
// compares them.
#include "db/queries/summary_selection.h"

#include "db/queries/row_scan.h"

namespace tessaro::db {
namespace {

constexpr std::size_t kAny = kResourceCount;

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

SortOrder::SortOrder(Aggregate key)
    : resource_(key.resource), index_(key.resource ? index_of(key.resource) : 0), figure_(key.figure) {}

std::int64_t SortOrder::integer_key(const GroupFigures& g) const {
  if (resource_ == nullptr) return g.any_faults;
  return figure_ == Figure::Maximum ? g.maximum[index_] : figure_ == Figure::Limit ? g.limit[index_] : g.faults[index_];
}

bool SortOrder::before(std::int64_t a, const GroupFigures& fa, std::int64_t b, const GroupFigures& fb) const {
  if (resource_ != nullptr && figure_ == Figure::Average) {
    if (fa.average[index_] != fb.average[index_]) return fa.average[index_] > fb.average[index_];
  } else if (const auto ka = integer_key(fa), kb = integer_key(fb); ka != kb) {
    return ka > kb;
  }
  return a < b;
}

}  // namespace tessaro::db
