// Sliding extremes: a new row removes the candidates it outdoes from the newest end of each
// figure's list and joins it; rows leaving the window leave from the oldest end.
#include "db/queries/window_extremes.h"

#include <algorithm>
#include <iterator>

namespace tessaro::db {
namespace {

// Figure k of a resource: 0 its greatest usage, 1 its least limit, 2 its greatest limit.
bool greatest(std::size_t figure) { return figure % 3 != 1; }

}  // namespace

void WindowExtremes::add(std::int64_t created, std::span<const std::int64_t, kRowValues> values) {
  // The new lists are written one after another into a second buffer and the two swapped: one
  // pass over the candidates instead of moving the later figures' for every figure.
  thread_local std::vector<Entry> next;
  next.clear();
  next.reserve(entries_.size() + kFigures);
  std::size_t start = 0;
  for (std::size_t k = 0; k < kFigures; ++k) {
    const std::int64_t value = values[3 * (k / 3) + (k % 3 == 0 ? 0 : 1)];
    const std::size_t end = start + length_[k];
    std::size_t kept = end;
    // A candidate that the new row equals or outdoes can never be the extreme again: the new row
    // stays in the window at least as long.
    if (greatest(k)) {
      while (kept > start && entries_[kept - 1].value <= value) --kept;
    } else {
      while (kept > start && entries_[kept - 1].value >= value) --kept;
    }
    next.insert(next.end(), entries_.begin() + static_cast<std::ptrdiff_t>(start),
                entries_.begin() + static_cast<std::ptrdiff_t>(kept));
    next.push_back(Entry{created, value});
    length_[k] = static_cast<std::uint32_t>(kept - start + 1);
    start = end;
  }
  entries_.swap(next);
}

void WindowExtremes::drop_before(std::int64_t bound) {
  // Each figure's oldest candidate comes first: when none of them is before the bound, nothing is.
  bool any = false;
  for (std::size_t k = 0, start = 0; k < kFigures && !any; start += length_[k++])
    any = length_[k] > 0 && entries_[start].created < bound;
  if (!any) return;
  auto write = entries_.begin();
  auto read = entries_.begin();
  for (std::size_t k = 0; k < kFigures; ++k) {
    const auto end = read + length_[k];
    const auto first_kept = std::find_if(read, end, [bound](const Entry& e) { return e.created >= bound; });
    write = std::copy(first_kept, end, write);
    length_[k] = static_cast<std::uint32_t>(end - first_kept);
    read = end;
  }
  entries_.erase(write, entries_.end());
}

GroupAccumulator::Extremes WindowExtremes::extremes() const {
  GroupAccumulator::Extremes out;
  std::size_t start = 0;
  for (std::size_t k = 0; k < kFigures; ++k) {
    const std::int64_t value = entries_[start].value;
    const std::size_t resource = k / 3;
    (k % 3 == 0 ? out.max_usage : k % 3 == 1 ? out.min_limit : out.max_limit)[resource] = value;
    start += length_[k];
  }
  return out;
}

}  // namespace tessaro::db
