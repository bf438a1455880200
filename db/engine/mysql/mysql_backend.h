// The MySQL backend: one Connector/C connection with the trusted local socket as fallback,
// prepared statements with every parameter bound and results decoded by column type.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.h"
#include "db/engine/database.h"

namespace tessaro::db::mysql {

/// Seconds the client may spend on each connection attempt.
inline constexpr unsigned kConnectTimeoutSeconds = 30;

/// True for the failures of a TCP login after which the trusted local socket is tried:
/// a refused connection (2002, 2003) and the server's refusals 1045, 1130 and 1698.
bool falls_back_to_socket(unsigned error_number);

/// Opens one connection to the server that config names. When the TCP login fails as
/// falls_back_to_socket says and connect_string names "localhost", one more attempt goes through
/// the trusted socket with the same user, password and database; its result is final.
/// socket_candidates replaces the fixed socket paths (tests); the error text is masked.
std::expected<std::unique_ptr<Backend>, std::string> open_mysql(
    const core::StatsConfig& config,
    std::optional<std::span<const std::string_view>> socket_candidates = std::nullopt);

}  // namespace tessaro::db::mysql
