// The records' input: one QEX row matched with one brell sample (either may be missing), and what
// they were matched by.
#pragma once

#include <cstdint>

#include "db/queries/brell_history.h"
#include "db/queries/usage_record.h"

namespace tessaro::report {

/// One matched pair; points into the QEX rows and brell samples, which must outlive it.
struct MergedRow {
  const db::UsageRecord* qex = nullptr;
  const db::BrellSample* brell = nullptr;
  std::int64_t key = 0;
};

/// What rows are matched by: the account id (a summary) or the bucket start (a history; a sample
/// joins a bucket only when it is stamped at the bucket's start).
enum class MatchBy { Account, BucketStart };

}  // namespace tessaro::report
