// The brell samples on SQLite read by storage class, each value taken exactly as the text of the
// generic decoding would read it, without building the text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/brell_history.h"
#include "db/queries/evaluation.h"

namespace tessaro::db {

/// The samples of the brell statement `text` (its server-id markers bound to server_id, columns
/// in kBrellColumns order), or why the generic text path must answer instead: a failed statement
/// (it reports the failure) or a result whose text could pass the size limit.
InProcess<std::vector<BrellSample>> scan_brell_samples(SqliteBackend& db, std::string_view text,
                                                       const std::string& server_id);

/// Every sample of the window folded per account, read as scan_brell_samples reads values: a
/// scan of the figures the folds sum (`sums_text`: ts, uid, sum_cpu, sum_write, sum_read,
/// cause_of_restrict), then of the limits of each account's latest samples only (`limits_text`
/// with the latest times in place of its marker kLatestTimesMarker: ts, uid and the three limits),
/// so that most samples cost three columns fewer. In account order.
inline constexpr std::string_view kLatestTimesMarker = "__LATEST__";
InProcess<std::vector<BrellFigures>> scan_brell_windows(SqliteBackend& db, std::string_view sums_text,
                                                        std::string_view limits_text, const std::string& server_id);

/// Every sample of the brell statement `text`, read as scan_brell_samples reads it, handed to
/// `each` as the scan reads it: nothing is held, so no result size applies.
InProcess<void> scan_each_brell_sample(SqliteBackend& db, std::string_view text, const std::string& server_id,
                                       const std::function<void(const BrellSample&)>& each);

}  // namespace tessaro::db
