// Matching the QEX rows with the brell samples: by account in a summary, by bucket start in a
// history; for the reports for people, with the samples folded per account or per bucket.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "db/queries/brell_history.h"
#include "db/queries/usage.h"
#include "db/queries/usage_record.h"
#include "report/merged_row.h"

namespace tessaro::cli {

using report::MatchBy;
using report::MergedRow;

/// Which source's order the merged rows follow: the QEX rows, then the accounts only brell knows;
/// or the brell samples (each key at its earliest sample), then the accounts only QEX knows.
enum class MergeOrder { Qex, Brell };

std::vector<MergedRow> merge_rows(const std::vector<db::UsageRecord>& qex, const std::vector<db::BrellSample>& brell,
                                  MatchBy by, MergeOrder order);

/// A summary for people: every account once, its QEX row with the folded samples of its account.
/// In QEX order the QEX rows, then the accounts only brell knows by id; in brell order the
/// accounts with samples by their window's MySQL figure (`brell_key`), highest first and equal
/// ones by id, then the others in QEX order.
std::vector<MergedRow> merge_windows(const std::vector<db::UsageRecord>& qex,
                                     const std::vector<db::BrellFigures>& windows, MergeOrder order,
                                     db::MysqlFigure brell_key);

/// A bucket's bounds from its key.
using BoundsOf = std::function<db::BucketBounds(std::int64_t key)>;
/// A history for people: one row per bucket in time order, the QEX bucket (rows in ascending
/// order) with the samples folded into the same bucket (ascending too), each with its bounds.
std::vector<MergedRow> merge_buckets(const std::vector<db::UsageRecord>& qex,
                                     const std::vector<db::BrellFigures>& buckets, const BoundsOf& bounds);

}  // namespace tessaro::cli
