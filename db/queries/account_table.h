// The accounts of an in-process summary: one slot per account in the order of their first rows,
// reached without hashing while the rows come in the order they came before (a collector writes
// every instant's accounts in the same order), each holding its compact sums until every row is
// in and its finished figures after.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "db/queries/account_sums.h"
#include "db/queries/evaluation.h"
#include "db/queries/group_figures.h"

namespace tessaro::db {

class AccountTable {
 public:
  /// An index with room for `expected` accounts: one that never grows rehashes nothing. (The
  /// slots themselves come in blocks, so a table grows without copying.)
  explicit AccountTable(std::size_t expected = 0);
  void reserve(std::size_t expected);

  /// One row of account `id` (kRowValues values, each usage weighed by `weight`). False when a
  /// usage times the weight leaves 64 bits (Fallback::ProductOverflow).
  bool add(std::int64_t id, std::span<const std::int64_t, kRowValues> values, std::int64_t weight) {
    const std::size_t slot = slot_of(id);
    if (AccountSums::takes(values, weight)) return at(slot).sums.add(values, weight, high_);
    return add_general(slot, values, weight);
  }

  /// Takes in another table's accounts: rows of the same window that another thread read.
  void merge(const AccountTable& other);

  /// Finishes every account's figures (averages over `instants`), as the statement finishes
  /// every group: SumOverflow when any sum could have left 64 bits in the engine.
  InProcess<void> finish(std::int64_t instants);

  std::size_t size() const { return size_; }
  std::int64_t id(std::size_t slot) const { return at(slot).id; }
  /// After finish().
  const GroupFigures& figures(std::size_t slot) const { return at(slot).figures; }

  /// What a table costs per account, its index included (at most half full, grown by doubling).
  static constexpr std::size_t kBytesPerAccount = 256 + 4 * 16;

 private:
  struct Slot {
    Slot() : sums() {}
    std::int64_t id = 0;
    union {
      AccountSums sums;      // while rows come in
      GroupFigures figures;  // after finish()
    };
  };
  // Open addressing from id to slot, for the rows that break the order and for merging.
  struct IndexEntry {
    std::int64_t id = 0;
    std::uint32_t slot_plus_one = 0;  // 0: empty
  };

  static constexpr std::size_t kBlockSlots = 2048;
  Slot& at(std::size_t slot) { return blocks_[slot / kBlockSlots][slot % kBlockSlots]; }
  const Slot& at(std::size_t slot) const { return blocks_[slot / kBlockSlots][slot % kBlockSlots]; }

  std::size_t slot_of(std::int64_t id) {
    std::size_t slot = next_;
    if (slot >= size_ || at(slot).id != id) slot = find_or_add(id);
    next_ = slot + 1;
    return slot;
  }
  std::size_t find_or_add(std::int64_t id);
  void grow_index();
  bool add_general(std::size_t slot, std::span<const std::int64_t, kRowValues> values, std::int64_t weight);

  std::vector<std::unique_ptr<Slot[]>> blocks_;
  std::size_t size_ = 0;
  std::vector<IndexEntry> index_;
  std::size_t next_ = 0;    // the slot the next row's account is expected in
  std::uint64_t high_ = 0;  // every sum OR-ed in: the top bit means one passed 63 bits
  // Accounts with rows holding a value below 0: those rows, accumulated in the general form.
  std::unordered_map<std::size_t, GroupAccumulator> general_;
};

}  // namespace tessaro::db
