// Account ids: user ids, the reseller containers above the uid ceiling, and their owners.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config.h"

namespace tessaro::core {

/// The largest user id; it is no reseller container, and uid 0's container is given this id.
inline constexpr std::int64_t kMaxUid = 4294967295;

/// The id rules of one configuration. A reseller's own limits live in a container whose id is the
/// reseller's uid plus the uid ceiling; ids above the ceiling (other than kMaxUid) are such
/// containers.
class AccountIds {
 public:
  static constexpr std::int64_t kCeiling = 1000000000;
  static constexpr std::int64_t kBigCeiling = 2147483647;  // with use_big_uids

  explicit constexpr AccountIds(std::int64_t uid_ceiling) : ceiling_(uid_ceiling) {}
  explicit AccountIds(const StatsConfig& config) : ceiling_(config.use_big_uids ? kBigCeiling : kCeiling) {}

  constexpr std::int64_t uid_ceiling() const { return ceiling_; }
  constexpr bool is_reseller_container(std::int64_t id) const { return id > ceiling_ && id != kMaxUid; }
  /// The owner's uid of a reseller container, or the id itself.
  constexpr std::int64_t owner(std::int64_t id) const { return is_reseller_container(id) ? id - ceiling_ : id; }
  /// The container of a reseller's own limits: (uid + ceiling) mod 2^32, and kMaxUid for uid 0.
  constexpr std::int64_t container_of(std::uint32_t uid) const {
    if (uid == 0) return kMaxUid;
    return static_cast<std::int64_t>((std::uint64_t{uid} + static_cast<std::uint64_t>(ceiling_)) % (1ULL << 32));
  }
  /// The id in the other place an account list reaches: the id plus the ceiling, unreduced.
  constexpr std::int64_t shifted(std::int64_t id) const { return id + ceiling_; }

 private:
  std::int64_t ceiling_;
};

/// The id as a user id when it is one (0 to kMaxUid).
constexpr std::optional<std::uint32_t> as_uid(std::int64_t id) {
  if (id < 0 || id > kMaxUid) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

}  // namespace tessaro::core
