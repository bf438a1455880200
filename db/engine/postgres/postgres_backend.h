// The PostgreSQL backend: one libpq connection opened with a retry budget, statements run with
// text parameters and text results decoded by column type.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "db/engine/database.h"
#include "db/engine/silent_peer.h"

namespace tessaro::db::postgres {

/// Budget for obtaining the connection, retries of a refused connection included.
inline constexpr std::chrono::milliseconds kConnectBudget{30'000};

/// What a database administrator sees as the sessions' application_name.
inline constexpr std::string_view kApplicationName = "tessaro-statistics";

/// The bounds of every statement (0: none): how long it waits for a lock another session holds,
/// and how long it may run.
struct SessionBounds {
  std::chrono::seconds lock_wait{10};
  std::chrono::seconds statement{30};
};

/// What each statement's transaction starts with: the session's settings, local to it.
std::string session_begin(const SessionBounds& bounds);

/// Opens one connection to the server that config names, the fields passed as keywords. A refused
/// connection, a server starting up or in recovery (57P03) and one whose connection slots are all
/// taken (53300) are tried again after a pause starting at 10 ms, doubling, capped at a fifth of
/// the budget, until the budget is spent. An open TCP connection ends when the server goes silent as `silent` says. The
/// error text is masked.
std::expected<std::unique_ptr<Backend>, std::string> open_postgres(const core::StatsConfig& config,
                                                                   std::chrono::milliseconds budget = kConnectBudget,
                                                                   const SilentPeerLimits& silent = kSilentPeerLimits);

}  // namespace tessaro::db::postgres
