// The MySQL backend: one Connector/C connection with the trusted local socket as fallback,
// prepared statements with every parameter bound and results decoded by column type.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.h"
#include "db/engine/database.h"
#include "db/engine/silent_peer.h"

namespace tessaro::db::mysql {

/// The most one connection attempt may take, whatever the server sends meanwhile.
inline constexpr std::chrono::milliseconds kAttemptBudget{30'000};

/// True for the failures of a TCP login after which the trusted local socket is tried:
/// a refused connection (2002, 2003) and the server's refusals 1045, 1130 and 1698.
bool falls_back_to_socket(unsigned error_number);

/// Opens one connection to the server that config names, its fields passed as written, with the
/// connection attribute program_name and the session's lock wait and statement time limit of
/// config. When the TCP login fails as falls_back_to_socket says and connect_string names
/// "localhost", one more attempt goes through the trusted socket with the same user, password and
/// database; its result is final. An attempt that finds no free connection slot tries again
/// within its budget. Each attempt ends within attempt_budget; an open TCP connection ends when the server goes silent
/// as `silent` says. socket_candidates, attempt_budget and silent are replaced by tests; the error text is masked.
std::expected<std::unique_ptr<Backend>, std::string> open_mysql(
    const core::StatsConfig& config, std::optional<std::span<const std::string_view>> socket_candidates = std::nullopt,
    std::chrono::milliseconds attempt_budget = kAttemptBudget, const SilentPeerLimits& silent = kSilentPeerLimits);

}  // namespace tessaro::db::mysql
