// Slots in order of first appearance, an index for the rows out of that order, and the general
// accumulators of the few accounts with values below 0.
#include "db/queries/account_table.h"

#include <bit>
#include <memory>
#include <utility>

namespace tessaro::db {
namespace {

// Fibonacci hashing: the top bits of the product spread consecutive ids (the usual uids) evenly.
std::size_t hash_slot(std::int64_t id, std::size_t size) {
  const int bits = std::countr_zero(size);
  return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
}

constexpr std::size_t kSmallestIndex = 1024;

}  // namespace

AccountTable::AccountTable(std::size_t expected) {
  static_assert(sizeof(Slot) + 4 * sizeof(IndexEntry) <= kBytesPerAccount);
  index_.resize(kSmallestIndex);
  reserve(expected);
}

void AccountTable::reserve(std::size_t expected) {
  while (index_.size() < 2 * expected + 2) grow_index();
}

std::size_t AccountTable::find_or_add(std::int64_t id) {
  if (2 * (size_ + 1) > index_.size()) grow_index();
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash_slot(id, index_.size());
  while (index_[i].slot_plus_one != 0 && index_[i].id != id) i = (i + 1) & mask;
  if (index_[i].slot_plus_one == 0) {
    if (size_ % kBlockSlots == 0) blocks_.push_back(std::make_unique<Slot[]>(kBlockSlots));
    at(size_).id = id;
    index_[i] = {id, static_cast<std::uint32_t>(++size_)};
  }
  return index_[i].slot_plus_one - 1;
}

void AccountTable::grow_index() {
  std::vector<IndexEntry> old = std::exchange(index_, std::vector<IndexEntry>(2 * index_.size()));
  const std::size_t mask = index_.size() - 1;
  for (const IndexEntry& e : old) {
    if (e.slot_plus_one == 0) continue;
    std::size_t i = hash_slot(e.id, index_.size());
    while (index_[i].slot_plus_one != 0) i = (i + 1) & mask;
    index_[i] = e;
  }
}

bool AccountTable::add_general(std::size_t slot, std::span<const std::int64_t, kRowValues> values,
                               std::int64_t weight) {
  return general_[slot].add(values, weight, true);
}

void AccountTable::merge(const AccountTable& other) {
  for (std::size_t slot = 0; slot < other.size_; ++slot) {
    const Slot& s = other.at(slot);
    at(slot_of(s.id)).sums.merge(s.sums, high_);
  }
  high_ |= other.high_;
  for (const auto& [slot, rows] : other.general_) general_[slot_of(other.at(slot).id)].merge(rows);
}

InProcess<void> AccountTable::finish(std::int64_t instants) {
  if (high_ >> 63) return std::unexpected(Fallback::SumOverflow);
  for (std::size_t slot = 0; slot < size_; ++slot) {
    Slot& s = at(slot);
    auto figures = s.sums.finish(instants);
    if (const auto general = general_.find(slot); general != general_.end()) {
      GroupAccumulator all = s.sums.into_general();
      all.merge(general->second);
      figures = all.finish(instants);
    }
    if (!figures) return std::unexpected(figures.error());
    std::construct_at(&s.figures, *figures);  // the sums are done with
  }
  general_.clear();
  return {};
}

}  // namespace tessaro::db
