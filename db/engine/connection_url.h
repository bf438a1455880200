// Connection URLs for the server backends, the trusted local MySQL socket, and password masking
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

/// The URL for Mysql and Postgres built from connect_string and db_name; empty for Sqlite.
std::string build_connection_url(const core::StatsConfig& config);

/// A URL produced by build_connection_url, split into the fields a client library takes.
/// User, host and database are taken as written; the password is percent-decoded.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
};

/// Splits "scheme://user[:password]@host:port/database". The error is a short plain text
/// (never containing the password).
std::expected<UrlParts, std::string> parse_connection_url(std::string_view url);

/// The connection's fields for Mysql and Postgres straight from connect_string and db_name, split
/// as build_connection_url splits them and never encoded or decoded: the user, password and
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
