// Matching the QEX rows with the brell samples: by account in a summary, by bucket start in a
// history.
#pragma once

#include <vector>

#include "db/queries/brell_history.h"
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

}  // namespace tessaro::cli
