// The MySQL backend: TCP login with socket fallback, prepared statements, value decoding.
#include "db/engine/mysql/mysql_backend.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/error.h"

#include "db/engine/backend_module.h"
#include "db/engine/connection_url.h"
#include "db/engine/row_texts.h"
#include "db/engine/value_text.h"

namespace tessaro::db::mysql {
namespace {

constexpr unsigned kBinaryCharset = 63;  // charsetnr of binary strings and BLOBs

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResPtr = std::unique_ptr<MYSQL_RES, ResFreer>;

enum class Reading { Integer, Float, Decimal, Text, None };

Reading reading_for(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: return (f.flags & UNSIGNED_FLAG) ? Reading::None : Reading::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return Reading::Float;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return Reading::Decimal;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return f.charsetnr != kBinaryCharset ? Reading::Text : Reading::None;
    default: return Reading::None;
  }
}

// The server's error number of the failure whose text was taken last on this thread (a statement's
// own, or its connection's): what tells a bound that ended a statement from other failures.
thread_local unsigned failed_with = 0;

std::string stmt_error(MYSQL_STMT* stmt) {
  failed_with = mysql_stmt_errno(stmt);
  return mysql_stmt_error(stmt);
}

// A failure while rows stream in may be recorded on the connection rather than the statement.
std::string fetch_error(MYSQL_STMT* stmt, MYSQL* conn) {
  std::string text = stmt_error(stmt);
  if (text.empty()) {
    failed_with = mysql_errno(conn);
    text = mysql_error(conn);
  }
  return text.empty() ? std::string("the connection failed while reading rows") : text;
}

// Output buffers of one result column.
struct Column {
  Reading reading = Reading::None;
  std::int64_t integer = 0;
  double number = 0;
  std::vector<char> text;  // sized from the column's longest value
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Room for a decimal or text value before a longer one is fetched on its own: decimals and
// short texts fit.
constexpr unsigned long kTextRoom = 255;

constexpr unsigned kLockWaitTimeout = 1205;   // a lock wait outlasted lock_wait_timeout
constexpr unsigned kStatementTimeout = 1969;  // MariaDB: max_statement_time exceeded
constexpr unsigned kExecutionTimeout = 3024;  // MySQL: max_execution_time exceeded
constexpr unsigned kTooManyConnections = 1040;

class MysqlBackend final : public Backend {
 public:
  MysqlBackend(MysqlPtr conn, const core::StatsConfig& config)
      : conn_(std::move(conn)), lock_wait_(config.report_lock_timeout), statement_(config.report_statement_timeout) {}

  std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) override {
    return collect_rows(*this, sql, params);
  }
  std::expected<void, std::string> query_rows(std::string_view sql, std::span<const SqlParam> params,
                                              RowSink& sink) override {
    return guarded_query([&]() -> std::expected<void, std::string> {
      failed_with = 0;
      auto done = run(sql, params, sink);
      if (!done) return std::unexpected(cause(done.error()));
      return done;
    });
  }

 private:
  // The words for a failure that a bound ended; the server's text otherwise.
  std::string cause(std::string text) const {
    const unsigned code = failed_with;
    if (code == kLockWaitTimeout && lock_wait_ > 0)
      return "the database was locked for " + std::to_string(lock_wait_) + " s by another session";
    if ((code == kStatementTimeout || code == kExecutionTimeout) && statement_ > 0)
      return "statement timeout after " + std::to_string(statement_) + " s";
    return text;
  }

  std::expected<void, std::string> run(std::string_view sql, std::span<const SqlParam> params, RowSink& sink) {
    StmtPtr stmt(mysql_stmt_init(conn_.get()));
    if (!stmt) return std::unexpected(std::string(mysql_error(conn_.get())));
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return std::unexpected(stmt_error(stmt.get()));

    // The client reads one bind per marker, so a count mismatch must stop here.
    const unsigned long markers = mysql_stmt_param_count(stmt.get());
    if (markers != params.size())
      return std::unexpected("statement has " + std::to_string(markers) + " parameter markers but " +
                             std::to_string(params.size()) + " values were given");
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::visit(
          [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = const_cast<std::int64_t*>(&p);  // read only by the client
            } else if constexpr (std::is_same_v<T, double>) {
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = const_cast<double*>(&p);
            } else if constexpr (std::is_same_v<T, std::string>) {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(p.data());
              lengths[i] = p.size();
              b.buffer_length = p.size();
              b.length = &lengths[i];
            } else {
              b.buffer_type = MYSQL_TYPE_NULL;
            }
          },
          params[i]);
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0)
      return std::unexpected(stmt_error(stmt.get()));
    if (mysql_stmt_execute(stmt.get()) != 0) return std::unexpected(stmt_error(stmt.get()));
    if (mysql_stmt_field_count(stmt.get()) == 0) return {};
    ResPtr meta(mysql_stmt_result_metadata(stmt.get()));
    if (!meta) return std::unexpected(stmt_error(stmt.get()));
    // The rows are read from the connection as they are fetched, never stored whole by the client.
    return fetch_rows(stmt.get(), conn_.get(), meta.get(), sink);
  }

  static std::expected<void, std::string> fetch_rows(MYSQL_STMT* stmt, MYSQL* conn, MYSQL_RES* meta, RowSink& sink) {
    const unsigned count = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> names;
    std::vector<Column> columns(count);
    std::vector<MYSQL_BIND> binds(count);
    for (unsigned c = 0; c < count; ++c) {
      const MYSQL_FIELD& f = fields[c];
      names.emplace_back(f.name, f.name_length);
      Column& col = columns[c];
      MYSQL_BIND& b = binds[c];
      col.reading = reading_for(f);
      b.is_null = &col.is_null;
      b.error = &col.error;
      b.length = &col.length;
      switch (col.reading) {
        case Reading::Integer:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &col.integer;
          break;
        case Reading::Float:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &col.number;
          break;
        case Reading::Decimal:
        case Reading::Text:
        case Reading::None:  // fetched into an empty buffer and ignored
          col.text.resize(col.reading == Reading::None ? 1 : std::min(f.length, kTextRoom) + 1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = col.text.data();
          b.buffer_length = col.reading == Reading::None ? 0 : col.text.size();
          break;
      }
    }
    if (count > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) return std::unexpected(stmt_error(stmt));

    sink.columns(names);
    RowTexts texts;
    std::optional<std::string> failure;  // the rows after it are still read, to end the result
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return std::unexpected(fetch_error(stmt, conn));
      if (failure) continue;
      try {
        auto row = row_texts(stmt, columns, binds, texts);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!sink.row(*row)) failure = std::string(kResultTooLarge);
      } catch (const std::exception& e) { failure = e.what(); }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  // The value texts of the fetched row.
  static std::expected<std::span<const std::string_view>, std::string> row_texts(MYSQL_STMT* stmt,
                                                                                 std::vector<Column>& columns,
                                                                                 std::vector<MYSQL_BIND>& binds,
                                                                                 RowTexts& texts) {
    texts.clear();
    for (unsigned c = 0; c < columns.size(); ++c) {
      Column& col = columns[c];
      if (col.is_null || col.reading == Reading::None) {
        texts.add(kNullText);
      } else if (col.reading == Reading::Integer) {
        texts.add_written([&col](std::string& text) { append_integer_text(text, col.integer); });
      } else if (col.reading == Reading::Float) {
        texts.add_written([&col](std::string& text) { append_float_text(text, col.number); });
      } else {
        std::string_view text(col.text.data(), std::min<std::size_t>(col.length, binds[c].buffer_length));
        std::string longer;
        if (col.length > binds[c].buffer_length) {  // a value longer than the buffer
          longer.resize(col.length);
          MYSQL_BIND one{};
          unsigned long got = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = longer.data();
          one.buffer_length = longer.size();
          one.length = &got;
          if (mysql_stmt_fetch_column(stmt, &one, c, 0) != 0) return std::unexpected(stmt_error(stmt));
          text = std::string_view(longer.data(), std::min<std::size_t>(got, longer.size()));
        }
        if (col.reading == Reading::Text) {
          texts.add(text);
        } else {
          texts.add_written([text](std::string& out) {
            if (!append_decimal_text(out, text)) out += kNullText;
          });
        }
      }
    }
    return texts.values();
  }

  MysqlPtr conn_;
  std::uint32_t lock_wait_;
  std::uint32_t statement_;
};

// The session's bounds (0: none): the wait for a lock another session holds (LOCK TABLES, ALTER
// TABLE) and the time a statement may run, which MariaDB and MySQL name differently. A server that
// refuses them still serves the report.
void bound_the_session(MYSQL* m, const core::StatsConfig& config) {
  const bool mariadb = std::string_view(mysql_get_server_info(m)).find("MariaDB") != std::string_view::npos;
  std::string set;
  if (config.report_lock_timeout > 0) set += "lock_wait_timeout = " + std::to_string(config.report_lock_timeout);
  if (!set.empty()) set += ", ";
  set += mariadb ? "max_statement_time = " + std::to_string(config.report_statement_timeout)
                 : "max_execution_time = " + std::to_string(std::uint64_t{config.report_statement_timeout} * 1000);
  const std::string statement = "SET SESSION " + set;
  if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
    core::diag(core::DiagLevel::Warn, std::string("Cannot bound the MySQL session's waits: ") + mysql_error(m));
  }
}

struct Attempt {
  MysqlPtr conn;
  unsigned error_number = 0;
  std::string error;
};

// The end of the connection attempt in progress. The client's own connect timeout restarts with
// every byte the server sends, so a server trickling bytes would hold an attempt for as long as it
// likes; the client's wait hook has no user data, hence one per thread.
thread_local std::chrono::steady_clock::time_point attempt_deadline;

// The client's wait for its socket during an attempt: as long as the client asks, never past the
// attempt's end. 0 (with ETIMEDOUT) is a timeout, as for the client's own wait.
int wait_within_attempt(my_socket fd, my_bool is_read, int timeout_ms) {
  pollfd p{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(attempt_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    const int wait = timeout_ms > 0 ? std::min<int>(timeout_ms, static_cast<int>(left.count()))
                                    : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) errno = ETIMEDOUT;
    return rc;
  }
}

Attempt connect_once(const UrlParts& url, const char* host, const char* socket, std::chrono::milliseconds budget,
                     const SilentPeerLimits& silent, const core::StatsConfig& config) {
  Attempt a;
  MysqlPtr m(mysql_init(nullptr));
  if (!m) {
    a.error = "out of memory while connecting";
    return a;
  }
  const auto whole_seconds = std::chrono::ceil<std::chrono::seconds>(budget).count();
  const auto seconds = static_cast<unsigned>(std::max<long long>(1, whole_seconds));
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_optionsv(m.get(), MARIADB_OPT_IO_WAIT, &wait_within_attempt);
  // What a database administrator sees in the session's connection attributes.
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "tessaro-statistics");
  attempt_deadline = std::chrono::steady_clock::now() + budget;
  const char* database = url.database.empty() ? nullptr : url.database.c_str();
  const bool connected = mysql_real_connect(m.get(), host, url.user.c_str(), url.password.c_str(), database, url.port,
                                            socket, 0) != nullptr;
  // Statements may run as long as they need: the client waits without limit again, and a
  // server that vanishes is noticed by the keepalive probes instead.
  mysql_optionsv(m.get(), MARIADB_OPT_IO_WAIT, nullptr);
  if (!connected) {
    a.error_number = mysql_errno(m.get());
    a.error = mysql_error(m.get());
    return a;
  }
  if (auto watched = watch_for_silent_peer(mysql_get_socket(m.get()), silent); !watched) {
    core::diag(core::DiagLevel::Warn,
               "Cannot watch the MySQL connection for a silent server: " + core::os_error_text(watched.error()));
  }
  bound_the_session(m.get(), config);
  a.conn = std::move(m);
  return a;
}

// Every connection slot of the server (1040) or of the account (1203, and 1226 for its
// max_user_connections; that number also reports other per-hour limits, which do not pass) is taken.
bool no_free_slot(const Attempt& a) {
  return a.error_number == kTooManyConnections || a.error_number == 1203 ||
         (a.error_number == 1226 && a.error.find("max_user_connections") != std::string::npos);
}

// One attempt within budget that tries again while every connection slot is taken (they free up
// as other sessions end), with a pause that starts at 10 ms and doubles up to a fifth of it.
Attempt connect_within(const UrlParts& url, const char* host, const char* socket, std::chrono::milliseconds budget,
                       const SilentPeerLimits& silent, const core::StatsConfig& config) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  std::chrono::milliseconds pause{10};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Attempt a = connect_once(url, host, socket, left, silent, config);
    if (a.conn || !no_free_slot(a)) return a;
    const auto now = Clock::now();
    if (now + pause >= deadline) return a;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, budget / 5);
  }
}

}  // namespace

bool falls_back_to_socket(unsigned error_number) {
  // 2002/2003: refused TCP connection. 1045: wrong credentials for this host, 1130: host not
  // allowed, 1698: account that only authenticates through the socket (stock root).
  constexpr unsigned kCodes[] = {2002, 2003, 1045, 1130, 1698};
  return std::ranges::find(kCodes, error_number) != std::end(kCodes);
}

std::expected<std::unique_ptr<Backend>, std::string> open_mysql(
    const core::StatsConfig& config, std::optional<std::span<const std::string_view>> socket_candidates,
    std::chrono::milliseconds attempt_budget, const SilentPeerLimits& silent) {
  auto url = connection_parts(config);
  if (!url) return std::unexpected(mask_credentials(url.error()));

  Attempt first = connect_within(*url, url->host.c_str(), nullptr, attempt_budget, silent, config);
  if (first.conn) return std::make_unique<MysqlBackend>(std::move(first.conn), config);
  if (!falls_back_to_socket(first.error_number)) return std::unexpected(mask_credentials(first.error));

  const auto socket = socket_candidates ? local_mysql_socket(config, *socket_candidates) : local_mysql_socket(config);
  if (!socket) return std::unexpected(mask_credentials(first.error));
  // "localhost" makes the client use the socket path; the rest of the options stay.
  Attempt second = connect_within(*url, "localhost", socket->c_str(), attempt_budget, silent, config);
  if (second.conn) return std::make_unique<MysqlBackend>(std::move(second.conn), config);
  return std::unexpected(mask_credentials(second.error));
}

}  // namespace tessaro::db::mysql
