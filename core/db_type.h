// The database types the program reads, one row each with everything that tells them apart: the
// names the configuration gives them, the loadable module that serves a server type, its
// connection URL and what its SQL spells differently. Kept in core, the one layer that both the
// configuration and the database code see, so that a backend is one row here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tessaro::core {

enum class DbType { Sqlite, Mysql, Postgres };

enum class Placeholder { Question, Numbered };  // "?" or "$1", "$2", ...

struct BackendKind {
  DbType type;
  // The `db_type` values that name it, in lower case (the value is compared without regard to
  // case); an empty name is none.
  std::array<std::string_view, 2> names;
  // The loadable module that serves it, in the module directory; empty: linked into the program.
  std::string_view module_file;
  std::string_view display_name;  // as people read it ("PostgreSQL")
  std::string_view url_scheme;    // empty: not a server
  std::string_view default_port;
  // "localhost" in connect_string is reached over TCP at 127.0.0.1 (MySQL's client would take it
  // for a socket of its own choosing); a refused or denied login then tries the server's trusted
  // local socket.
  bool localhost_is_socket;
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
  // A text column in the order of its bytes is byte_order_open + column + byte_order_close, so
  // that ties sort alike on every backend (MariaDB and PostgreSQL would follow a collation).
  std::string_view byte_order_open;
  std::string_view byte_order_close;
};

/// Indexed by DbType.
inline constexpr std::array<BackendKind, 3> kBackendKinds{{
    {DbType::Sqlite,
     {"sqlite", ""},
     "",
     "SQLite",
     "",
     "",
     false,
     Placeholder::Question,
     "CAST(",
     " AS REAL)",
     "CAST(",
     " AS INTEGER)",
     "",
     ""},
    {DbType::Mysql,
     {"mysql", ""},
     "libtessaro-backend-mysql.so",
     "MySQL",
     "mysql",
     "3306",
     true,
     Placeholder::Question,
     "",
     " * 1e0",
     "FLOOR(",
     ")",
     "CAST(",
     " AS BINARY)"},
    {DbType::Postgres,
     {"postgres", "postgresql"},
     "libtessaro-backend-postgresql.so",
     "PostgreSQL",
     "postgres",
     "5432",
     false,
     Placeholder::Numbered,
     "CAST(",
     " AS DOUBLE PRECISION)",
     "FLOOR(",
     ")",
     "",
     " COLLATE \"C\""},
}};

namespace detail {
constexpr bool indexed_by_type() {
  for (std::size_t i = 0; i < kBackendKinds.size(); ++i)
    if (static_cast<std::size_t>(kBackendKinds[i].type) != i) return false;
  return true;
}
static_assert(indexed_by_type(), "kBackendKinds holds one row per DbType, in the enum's order");
}  // namespace detail

constexpr const BackendKind& backend_kind(DbType type) { return kBackendKinds[static_cast<std::size_t>(type)]; }

}  // namespace tessaro::core
