// The PostgreSQL backend: one libpq connection opened with a retry budget, statements run with
// text parameters and text results decoded by column type.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "core/config.h"
#include "db/engine/database.h"
#include "db/engine/silent_peer.h"

namespace tessaro::db::postgres {

/// Budget for obtaining the connection, retries of a refused connection included.
inline constexpr std::chrono::milliseconds kConnectBudget{30'000};

/// Opens one connection to the server that config names. A refused connection is tried again
/// after a pause starting at 10 ms, doubling, capped at a fifth of the budget, until the budget
/// is spent. An open TCP connection ends when the server goes silent as `silent` says. The error
/// text is masked.
std::expected<std::unique_ptr<Backend>, std::string> open_postgres(const core::StatsConfig& config,
                                                                   std::chrono::milliseconds budget = kConnectBudget,
                                                                   const SilentPeerLimits& silent = kSilentPeerLimits);

}  // namespace tessaro::db::postgres
