// The brell samples on SQLite read by storage class, each value taken exactly as the text of the
// generic decoding would read it, without building the text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/brell_history.h"

namespace tessaro::db {

/// The samples of the brell statement `sql` (columns in the statement's order) with the server
/// id bound once. Nothing when the generic text path must answer instead: a failed statement
/// (it reports the failure) or a result whose text could pass the size limit.
std::optional<std::vector<BrellSample>> scan_brell_samples(SqliteBackend& db, const std::string& sql,
                                                           const std::string& server_id);

}  // namespace tessaro::db
