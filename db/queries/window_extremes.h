// The greatest usage and the least and greatest limit of each resource over the rows of a window
// that moves forward in time, without keeping the rows: per figure, only the rows that can still
// become its extreme once the older ones have left (a monotonic wedge).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "db/queries/group_figures.h"

namespace tessaro::db {

class WindowExtremes {
 public:
  /// A row stamped `created`, never earlier than a row added before: its values as scanned
  /// (usage, limit and fault of each resource, in kResources order).
  void add(std::int64_t created, std::span<const std::int64_t, kRowValues> values);
  /// Forgets the rows stamped before `bound`.
  void drop_before(std::int64_t bound);
  /// Whether every row has been dropped (or none added).
  bool empty() const { return entries_.empty(); }
  /// The extremes of the rows kept; not empty().
  GroupAccumulator::Extremes extremes() const;
  /// The candidates kept, for every figure together.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t created;
    std::int64_t value;
  };
  // Per resource: its greatest usage, least limit and greatest limit.
  static constexpr std::size_t kFigures = 3 * kResourceCount;

  // The figures' candidates one after another, each figure's oldest first: figure k's are
  // entries_[start(k) .. start(k) + length_[k]). Values fall (greatest) or rise (least) from
  // the oldest to the newest, so the oldest is the extreme.
  std::vector<Entry> entries_;
  std::array<std::uint32_t, kFigures> length_{};
};

}  // namespace tessaro::db
