// The server backends' connection fields, the trusted local MySQL socket, and password masking
// of connection error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.h"

namespace tessaro::db {

/// The fields a client library takes for a server.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
};

/// The connection's fields for Mysql and Postgres straight from connect_string and db_name
/// ("[user[:password]@]host[:port][/database]"), never encoded or decoded: the user, password and
/// database go to the client library as they are written, so any name works. The error is a short
/// plain text (never containing the password).
std::expected<UrlParts, std::string> connection_parts(const core::StatsConfig& config);

/// The trusted socket when the database type takes "localhost" for its socket (MySQL) and
/// connect_string names the host "localhost"
/// (any letter case); nothing otherwise.
std::optional<std::string> local_mysql_socket(const core::StatsConfig& config);
/// As above with explicit socket candidates (tests).
std::optional<std::string> local_mysql_socket(const core::StatsConfig& config,
                                              std::span<const std::string_view> candidates);

/// The first fixed socket candidate that is a socket owned by root, "mysql" or "mariadb", in a
/// directory owned by one of them that is neither group- nor world-writable.
std::optional<std::string> trusted_mysql_socket();
std::optional<std::string> trusted_mysql_socket(std::span<const std::string_view> candidates);

/// Replaces the password of every "mysql://", "postgres://" and "postgresql://" URL by "***".
std::string mask_credentials(std::string_view text);

}  // namespace tessaro::db
