// The PostgreSQL backend: connection with retry on refusal, parameter binding, value decoding.
#include "db/engine/postgres/postgres_backend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <poll.h>

#include "core/diag.h"
#include "db/engine/backend_module.h"
#include "db/engine/connection_url.h"
#include "db/engine/row_texts.h"
#include "db/engine/value_text.h"

namespace tessaro::db::postgres {
namespace {

// Type OIDs of the catalog (pg_type.dat); they are fixed across server versions.
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kName = 19;
constexpr Oid kChar = 18;
constexpr Oid kFloat8 = 701;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kNumeric = 1700;

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// libpq texts end in a line feed; the report wants the bare message.
// A message of libpq without trailing blanks and without the server's source position, which
// its verbose form (asked for the SQLSTATE) adds on a line of its own ("LOCATION:  auth_failed,
// auth.c:334").
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  for (std::size_t at = s.find("LOCATION:  "); at != std::string::npos; at = s.find("LOCATION:  ", at)) {
    if (at != 0 && s[at - 1] != '\n') {
      at += 11;
      continue;
    }
    const std::size_t end = s.find('\n', at);
    s.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Notices would otherwise be written to standard error by libpq.
void drop_notice(void*, const char* message) {
  if (core::diag_enabled()) core::diag(core::DiagLevel::Debug, trimmed(message));
}

enum class Reading { Integer, Float, Decimal, Text, None };

Reading reading_for(Oid type) {
  switch (type) {
    case kInt8:
    case kInt4:
    case kInt2: return Reading::Integer;
    case kFloat8: return Reading::Float;
    case kNumeric: return Reading::Decimal;
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kChar: return Reading::Text;
    default: return Reading::None;
  }
}

// Appends the text of one non-NULL value; "NULL" when its reading does not accept it.
void append_value_text(std::string& out, Reading reading, std::string_view v) {
  switch (reading) {
    case Reading::Integer:
    case Reading::Text: out += v; return;
    case Reading::Float:
      if (!append_float_text_from_client(out, v)) out += kNullText;
      return;
    case Reading::Decimal:
      if (!append_decimal_text(out, v)) out += kNullText;
      return;
    case Reading::None: break;
  }
  out += kNullText;
}

// Converts the rows of one result as libpq hands them over, a row at a time.
class RowConverter {
 public:
  explicit RowConverter(RowSink& sink) : sink_(sink) {}

  // Every row of res; the first result of a statement also gives the column names.
  void take(const PGresult* res) {
    if (!started_) start(res);
    const int rows = PQntuples(res);
    for (int r = 0; r < rows && !refused_; ++r) {
      texts_.clear();
      for (int c = 0; c < static_cast<int>(readings_.size()); ++c) {
        if (PQgetisnull(res, r, c)) {
          texts_.add(kNullText);
          continue;
        }
        const std::string_view v(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
        const Reading reading = readings_[static_cast<std::size_t>(c)];
        texts_.add_written([reading, v](std::string& text) { append_value_text(text, reading, v); });
      }
      refused_ = !sink_.row(texts_.values());
    }
  }
  bool started() const { return started_; }
  bool refused() const { return refused_; }

 private:
  void start(const PGresult* res) {
    const int columns = PQnfields(res);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      names.emplace_back(PQfname(res, c));
      readings_.push_back(reading_for(PQftype(res, c)));
    }
    sink_.columns(names);
    started_ = true;
  }

  RowSink& sink_;
  std::vector<Reading> readings_;
  RowTexts texts_;
  bool started_ = false;
  bool refused_ = false;  // the sink took no more rows; the rest are read and dropped
};

// A failed statement: the server's text and its SQLSTATE (empty for a client-side failure).
struct Failure {
  std::string text;
  std::string sqlstate;
};

std::string sqlstate_of(const PGresult* res) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return code != nullptr ? code : "";
}

// Counts the rows that reach the sink: a statement that failed before its first row may run again.
class CountingSink final : public RowSink {
 public:
  explicit CountingSink(RowSink& sink) : sink_(sink) {}
  void columns(std::span<const std::string> names) override { sink_.columns(names); }
  [[nodiscard]] bool row(std::span<const std::string_view> values) override {
    ++rows_;
    return sink_.row(values);
  }
  std::size_t rows() const { return rows_; }

 private:
  RowSink& sink_;
  std::size_t rows_ = 0;
};

constexpr std::string_view kLockNotAvailable = "55P03";
constexpr std::string_view kQueryCanceled = "57014";
constexpr std::string_view kSerializationFailure = "40001";  // what a hot standby's replay conflicts raise
constexpr std::chrono::milliseconds kConflictPause{200};

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(ConnPtr conn, const SessionBounds& bounds) : conn_(std::move(conn)), bounds_(bounds) {}
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;
  // The last COMMIT's answer is not waited for: the server runs it before it reads the end of the
  // connection, and a server gone silent would hold the close for as long as the keepalives allow.
  ~PostgresBackend() override = default;

  std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) override {
    return collect_rows(*this, sql, params);
  }
  std::expected<void, std::string> query_rows(std::string_view sql, std::span<const SqlParam> params,
                                              RowSink& sink) override {
    return guarded_query([&]() -> std::expected<void, std::string> {
      CountingSink counted(sink);
      auto done = in_transaction(sql, params, counted);
      // A standby's replay cancels a statement whose rows it must remove; the next try reads a
      // newer state, unless rows have already gone to the sink.
      if (!done && done.error().sqlstate == kSerializationFailure && counted.rows() == 0) {
        std::this_thread::sleep_for(kConflictPause);  // the rest of the replay's burst goes first
        done = in_transaction(sql, params, counted);
      }
      if (!done) return std::unexpected(cause(done.error()));
      return {};
    });
  }

 private:
  // The statement in a transaction of its own whose first statement sets the session's settings
  // (SET LOCAL): a pooler in transaction mode may give every transaction another server
  // connection, and a setting made outside the transaction would stay with that connection. Its
  // COMMIT is sent at once and its answer read before the next statement.
  std::expected<void, Failure> in_transaction(std::string_view sql, std::span<const SqlParam> params, RowSink& sink) {
    if (auto drained = drain(); !drained) return drained;
    const std::string begin = session_begin(bounds_);
    const auto started = std::chrono::steady_clock::now();
    auto done = send_simple(begin.c_str());
    if (done) done = read_results(nullptr);
    if (done) done = run(sql, params, sink);
    elapsed_ = std::chrono::steady_clock::now() - started;
    // Ends the transaction whatever happened (COMMIT of a failed one rolls it back).
    if (PQsendQuery(conn_.get(), "COMMIT") != 0) commit_pending_ = true;
    return done;
  }

  std::expected<void, Failure> drain() {
    if (!commit_pending_) return {};
    commit_pending_ = false;
    return read_results(nullptr);
  }

  std::expected<void, Failure> send_simple(const char* text) {
    if (PQsendQuery(conn_.get(), text) == 0) return std::unexpected(Failure{trimmed(PQerrorMessage(conn_.get())), ""});
    return {};
  }

  // The words for a failure: the bound that ended it, or the server's text.
  std::string cause(const Failure& f) const {
    if (f.sqlstate == kLockNotAvailable && bounds_.lock_wait.count() > 0)
      return fmt::format("the database was locked for {} s by another session", bounds_.lock_wait.count());
    if (f.sqlstate == kQueryCanceled && bounds_.statement.count() > 0 && elapsed_ >= bounds_.statement)
      return fmt::format("statement timeout after {} s", bounds_.statement.count());
    if (f.sqlstate == kSerializationFailure)
      return f.text +
             ": the standby's replay removes rows that the report reads; on the standby, set "
             "hot_standby_feedback = on, or raise max_standby_streaming_delay";
    return f.text;
  }

  std::expected<void, Failure> run(std::string_view sql, std::span<const SqlParam> params, RowSink& sink) {
    const std::string sql_text(sql);  // libpq takes a NUL-terminated text
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<Oid> types(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
              texts[i] = integer_text(p);
              types[i] = kInt8;
              values[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, double>) {
              char buf[64];  // shortest round-trip form; the server reads "1e-07", "inf", "nan"
              auto r = std::to_chars(buf, buf + sizeof buf, p);
              texts[i].assign(buf, r.ptr);
              types[i] = kFloat8;
              values[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, std::string>) {
              values[i] = p.c_str();  // untyped: the server infers the type from the context
            }
          },
          params[i]);
    }
    if (params.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return std::unexpected(Failure{"too many parameters", ""});
    if (PQsendQueryParams(conn_.get(), sql_text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                          nullptr, nullptr, 0) == 0)
      return std::unexpected(Failure{trimmed(PQerrorMessage(conn_.get())), ""});
    // Rows arrive one result each, so the whole result is never held by libpq; without single-row
    // mode (never refused right after sending) they come as one result, which works the same.
    PQsetSingleRowMode(conn_.get());
    return read_results(&sink);
  }

  // Reads every result of what was sent: rows go to the sink (there is none for the session's
  // own statements); the first error is the outcome once the connection is ready again.
  std::expected<void, Failure> read_results(RowSink* sink) {
    std::optional<RowConverter> converter;
    if (sink != nullptr) converter.emplace(*sink);
    std::optional<Failure> failure;
    bool answered = false;
    while (PGresult* next = PQgetResult(conn_.get())) {
      const ResultPtr res(next);
      answered = true;
      switch (PQresultStatus(res.get())) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          if (failure || !converter) break;
          try {
            converter->take(res.get());
          } catch (const std::exception& e) {
            failure = Failure{e.what(), ""};  // the rest is still read, so that the connection stays usable
          }
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY: break;
        default:
          if (!failure) failure = Failure{trimmed(PQresultErrorMessage(res.get())), sqlstate_of(res.get())};
          break;
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (!answered) return std::unexpected(Failure{trimmed(PQerrorMessage(conn_.get())), ""});
    if (converter && converter->refused()) return std::unexpected(Failure{std::string(kResultTooLarge), ""});
    return {};
  }

  ConnPtr conn_;
  SessionBounds bounds_;
  bool commit_pending_ = false;
  std::chrono::steady_clock::duration elapsed_{};
};

// The states of a server that end soon by themselves: it is starting up or recovering
// ("the database system is starting up", "... not yet accepting connections"), or all its
// connection slots are taken. Tried again within the budget, like a refused connection.
constexpr std::string_view kTransientStates[] = {"57P03", "53300"};

// A connection failure's text without the SQLSTATE that the verbose form puts after the
// severity ("FATAL:  57P03: the database system is starting up"), and that SQLSTATE.
std::pair<std::string, std::string> split_sqlstate(std::string text) {
  for (std::size_t at = text.find(":  "); at != std::string::npos; at = text.find(":  ", at + 1)) {
    const std::size_t code = at + 3;
    if (code + 7 > text.size() || text.compare(code + 5, 2, ": ") != 0) continue;
    const std::string state = text.substr(code, 5);
    if (!std::all_of(state.begin(), state.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'); }))
      continue;
    text.erase(code, 7);
    return {std::move(text), state};
  }
  return {std::move(text), ""};
}

// One attempt that ends by `deadline` whatever the server sends. Once open, a TCP connection ends
// when the server goes silent as `silent` says; libpq ignores these settings for a Unix socket.
// The fields go to libpq as keywords, as they are written.
ConnPtr connect_once(const UrlParts& where, std::chrono::steady_clock::time_point deadline,
                     const SilentPeerLimits& silent) {
  const std::string port = std::to_string(where.port);
  const std::string idle = std::to_string(silent.idle.count());
  const std::string interval = std::to_string(silent.interval.count());
  const std::string probes = std::to_string(silent.probes);
  const std::string unanswered = std::to_string(silent.unanswered.count());
  const char* keys[] = {"host",
                        "port",
                        "user",
                        "password",
                        "dbname",
                        "application_name",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        nullptr};
  const char* values[] = {
      where.host.c_str(),      port.c_str(), where.user.c_str(), where.password.c_str(), where.database.c_str(),
      kApplicationName.data(), "1",          idle.c_str(),       interval.c_str(),       probes.c_str(),
      unanswered.c_str(),      nullptr};
  ConnPtr conn(PQconnectStartParams(keys, values, 0));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return conn;
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);  // the server's SQLSTATE in the text
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) break;
    pollfd p{PQsocket(conn.get()), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return nullptr;  // the deadline: no connection
    state = PQconnectPoll(conn.get());
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  return conn;
}

}  // namespace

std::string session_begin(const SessionBounds& bounds) {
  return fmt::format(
      "BEGIN; SET LOCAL extra_float_digits = 3; SET LOCAL jit = off; SET LOCAL lock_timeout = '{}s'; "
      "SET LOCAL statement_timeout = '{}s'",
      bounds.lock_wait.count(), bounds.statement.count());
}

std::expected<std::unique_ptr<Backend>, std::string> open_postgres(const core::StatsConfig& config,
                                                                   std::chrono::milliseconds budget,
                                                                   const SilentPeerLimits& silent) {
  using Clock = std::chrono::steady_clock;
  auto where = connection_parts(config);
  if (!where) return std::unexpected(where.error());
  const SessionBounds bounds{std::chrono::seconds(config.report_lock_timeout),
                             std::chrono::seconds(config.report_statement_timeout)};
  const auto deadline = Clock::now() + budget;
  const auto pause_cap = budget / 5;
  std::chrono::milliseconds pause{10};
  for (;;) {
    ConnPtr conn = connect_once(*where, deadline, silent);
    std::string error = "timeout expired";
    std::string state;
    if (conn && PQstatus(conn.get()) == CONNECTION_OK) {
      PQsetNoticeProcessor(conn.get(), drop_notice, nullptr);
      return std::make_unique<PostgresBackend>(std::move(conn), bounds);
    }
    if (conn) std::tie(error, state) = split_sqlstate(trimmed(PQerrorMessage(conn.get())));
    const bool transient = error.find("Connection refused") != std::string::npos ||
                           std::ranges::find(kTransientStates, state) != std::end(kTransientStates);
    if (!transient && conn) return std::unexpected(mask_credentials(error));
    const auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(mask_credentials("timed out while waiting for an open connection: " + error));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(pause_cap));
    if (Clock::now() >= deadline)
      return std::unexpected(mask_credentials("timed out while waiting for an open connection: " + error));
  }
}

}  // namespace tessaro::db::postgres
