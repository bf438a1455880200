// Matching the QEX rows with the brell samples: by account in a summary, by bucket start in a
// history.
#pragma once

#include <cstdint>
#include <vector>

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

/// Which source's order the merged rows follow: the QEX rows, then the accounts only brell knows;
/// or the brell samples (each key at its earliest sample), then the accounts only QEX knows.
enum class MergeOrder { Qex, Brell };

std::vector<MergedRow> merge_rows(const std::vector<db::UsageRecord>& qex, const std::vector<db::BrellSample>& brell,
                                  MatchBy by, MergeOrder order);

}  // namespace tessaro::report
