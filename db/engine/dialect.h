// What the three database types spell differently: statement placeholders, the average's
// floating-point numerator, the time-bucket expression, and the connection URL's scheme and port.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/config.h"

namespace tessaro::db {

enum class Placeholder { Question, Numbered };  // "?" or "$1", "$2", ...

struct Dialect {
  core::DbType type;
  Placeholder placeholder;
  // An average's numerator is numerator_open + "SUM(...)" + numerator_close, always a double.
  // SQLite would divide integers; PostgreSQL's REAL is a 4-byte float, so its averages are cast to
  // DOUBLE PRECISION; MySQL divides exact numbers as DECIMAL, which MariaDB rounds to 4 places
  // before the report rounds to 3, so its sums are multiplied by a DOUBLE literal (accepted by
  // every MySQL and MariaDB version, unlike CAST(... AS DOUBLE)).
  std::string_view numerator_open;
  std::string_view numerator_close;
  // The bucket of `created` is bucket_open + "created / U" + bucket_close + " * U".
  std::string_view bucket_open;
  std::string_view bucket_close;
  std::string_view url_scheme;  // empty: not a server
  std::string_view default_port;
  bool localhost_means_tcp;  // "localhost" is written 127.0.0.1 (MySQL would take it for its socket)
};

/// Indexed by DbType.
inline constexpr std::array<Dialect, 3> kDialects{{
    {core::DbType::Sqlite, Placeholder::Question, "CAST(", " AS REAL)", "CAST(", " AS INTEGER)", "", "", false},
    {core::DbType::Mysql, Placeholder::Question, "", " * 1e0", "FLOOR(", ")", "mysql", "3306", true},
    {core::DbType::Postgres, Placeholder::Numbered, "CAST(", " AS DOUBLE PRECISION)", "FLOOR(", ")", "postgres", "5432",
     false},
}};
static_assert(kDialects[static_cast<std::size_t>(core::DbType::Sqlite)].type == core::DbType::Sqlite &&
              kDialects[static_cast<std::size_t>(core::DbType::Mysql)].type == core::DbType::Mysql &&
              kDialects[static_cast<std::size_t>(core::DbType::Postgres)].type == core::DbType::Postgres);

constexpr const Dialect& dialect_of(core::DbType type) { return kDialects[static_cast<std::size_t>(type)]; }

/// Appends the placeholder of the number-th bound value (counting from 1).
inline void append_placeholder(std::string& out, const Dialect& dialect, std::size_t number) {
  if (dialect.placeholder == Placeholder::Question) {
    out += '?';
  } else {
    out += '$';
    out += std::to_string(number);
  }
}

}  // namespace tessaro::db
