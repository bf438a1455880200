/*
 * Pins the id arithmetic at its edges: the ceiling itself, kMaxUid, and the wrap at 2^32. Only the
 * first test goes through a configuration; the others pass a ceiling directly or need none.
 */
#include "core/account_id.h"

#include <gtest/gtest.h>

namespace tessaro::core {
namespace {

TEST(AccountIds, CeilingFollowsUseBigUids) {
  StatsConfig c = default_config();
  EXPECT_EQ(AccountIds(c).uid_ceiling(), 1000000000);
  // The ceiling is fixed at construction, so a new AccountIds is built after the flag changes.
  c.use_big_uids = true;
  EXPECT_EQ(AccountIds(c).uid_ceiling(), 2147483647);
}

TEST(AccountIds, ContainersAndOwners) {
  const AccountIds ids(1000000000);
  const struct {
    std::int64_t id;
    bool container;
    std::int64_t owner;
  } cases[] = {
      {1500, false, 1500},
      {1000000000, false, 1000000000},  // the ceiling itself is an ordinary id
      {1000001500, true, 1500},
      {kMaxUid, false, kMaxUid},  // uid 0's container is never taken for one
      {kMaxUid + 1, true, kMaxUid + 1 - 1000000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids.is_reseller_container(c.id), c.container) << c.id;
    EXPECT_EQ(ids.owner(c.id), c.owner) << c.id;
  }
}

TEST(AccountIds, ContainerOfWrapsAtTwoToTheThirtyTwo) {
  EXPECT_EQ(AccountIds(1000000000).container_of(1500), 1000001500);
  EXPECT_EQ(AccountIds(2147483647).container_of(1500), 2147485147);
  // The sum 6147483647 wraps to 1852516351, which is below the ceiling, so owner() would return it
  // unchanged instead of 4000000000.
  EXPECT_EQ(AccountIds(2147483647).container_of(4000000000U), 4000000000LL + 2147483647 - 4294967296LL);
  EXPECT_EQ(AccountIds(1000000000).container_of(0), kMaxUid);
  EXPECT_EQ(AccountIds(1000000000).shifted(4000000000LL), 5000000000LL);  // lists are not reduced
}

TEST(AccountIds, AsUid) {
  EXPECT_EQ(as_uid(0), 0U);
  EXPECT_EQ(as_uid(kMaxUid), 4294967295U);
  EXPECT_EQ(as_uid(-1), std::nullopt);
  // One past kMaxUid must give nullopt, since the narrowing cast alone would turn it into uid 0.
  EXPECT_EQ(as_uid(kMaxUid + 1), std::nullopt);
}

}  // namespace
}  // namespace tessaro::core
