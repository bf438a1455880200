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

void WindowExtremes::push(std::size_t figure, std::size_t start, std::int64_t created, std::int64_t value) {
  const std::size_t end = start + length_[figure];
  std::size_t kept = end;
  // A candidate that the new row equals or outdoes can never be the extreme again: the new row
  // stays in the window at least as long.
  if (greatest(figure)) {
    while (kept > start && entries_[kept - 1].value <= value) --kept;
  } else {
    while (kept > start && entries_[kept - 1].value >= value) --kept;
  }
  const auto at = entries_.begin() + static_cast<std::ptrdiff_t>(kept);
  if (kept < end) {
    *at = Entry{created, value};
    entries_.erase(at + 1, entries_.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    entries_.insert(at, Entry{created, value});
  }
  length_[figure] = static_cast<std::uint32_t>(kept - start + 1);
}

void WindowExtremes::add(std::int64_t created, std::span<const std::int64_t, kRowValues> values) {
  std::size_t start = 0;
  for (std::size_t k = 0; k < kFigures; ++k) {
    const std::size_t resource = k / 3;
    const std::int64_t value = values[3 * resource + (k % 3 == 0 ? 0 : 1)];
    push(k, start, created, value);
    start += length_[k];
  }
}

void WindowExtremes::drop_before(std::int64_t bound) {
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
