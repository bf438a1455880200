// The PostgreSQL backend: connection with retry on refusal, parameter binding, value decoding.
#include "db/engine/postgres/postgres_backend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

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
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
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

class PostgresBackend final : public Backend {
 public:
  explicit PostgresBackend(ConnPtr conn) : conn_(std::move(conn)) {}

  std::expected<ResultSet, std::string> query(std::string_view sql, std::span<const SqlParam> params) override {
    return collect_rows(*this, sql, params);
  }
  std::expected<void, std::string> query_rows(std::string_view sql, std::span<const SqlParam> params,
                                              RowSink& sink) override {
    return guarded_query([&] { return run(sql, params, sink); });
  }

 private:
  std::expected<void, std::string> run(std::string_view sql, std::span<const SqlParam> params, RowSink& sink) {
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
      return std::unexpected(std::string("too many parameters"));
    if (PQsendQueryParams(conn_.get(), sql_text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                          nullptr, nullptr, 0) == 0)
      return std::unexpected(trimmed(PQerrorMessage(conn_.get())));
    // Rows arrive one result each, so the whole result is never held by libpq; without single-row
    // mode (never refused right after sending) they come as one result, which works the same.
    PQsetSingleRowMode(conn_.get());
    return read_results(sink);
  }

  // Reads every result of the statement: the rows go to the sink; the first error is the outcome
  // once the connection is ready again.
  std::expected<void, std::string> read_results(RowSink& sink) {
    RowConverter converter(sink);
    std::optional<std::string> failure;
    bool answered = false;
    while (PGresult* next = PQgetResult(conn_.get())) {
      const ResultPtr res(next);
      answered = true;
      switch (PQresultStatus(res.get())) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          if (failure) break;
          try {
            converter.take(res.get());
          } catch (const std::exception& e) {
            failure = e.what();  // the rest is still read, so that the connection stays usable
          }
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY: break;
        default:
          if (!failure) failure = trimmed(PQresultErrorMessage(res.get()));
          break;
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (!answered) return std::unexpected(trimmed(PQerrorMessage(conn_.get())));
    if (converter.refused()) return std::unexpected(std::string(kResultTooLarge));
    return {};
  }

  ConnPtr conn_;
};

// Session settings: all float digits, so values round-trip; no JIT compilation, which the
// planner's row estimates for the report statements trigger although it costs more than it
// saves on every report (measured by tools/bench).
constexpr const char* kSessionOptions = "-c extra_float_digits=3 -c jit=off";

// One attempt with at most `seconds` for the connection itself (libpq's connect_timeout is a
// deadline for the whole attempt, whatever the server sends). Once open, a TCP connection ends
// when the server goes silent as `silent` says; libpq ignores these settings for a Unix socket.
ConnPtr connect_once(const std::string& url, long long seconds, const SilentPeerLimits& silent) {
  const std::string timeout = std::to_string(std::max(2LL, seconds));  // libpq treats 1 as 2
  const std::string idle = std::to_string(silent.idle.count());
  const std::string interval = std::to_string(silent.interval.count());
  const std::string probes = std::to_string(silent.probes);
  const std::string unanswered = std::to_string(silent.unanswered.count());
  const char* keys[] = {"dbname",           "connect_timeout",  "options",
                        "keepalives",       "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", nullptr};
  const char* values[] = {url.c_str(),      timeout.c_str(), kSessionOptions,    "1",    idle.c_str(),
                          interval.c_str(), probes.c_str(),  unanswered.c_str(), nullptr};
  return ConnPtr(PQconnectdbParams(keys, values, 1));
}

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> open_postgres(const core::StatsConfig& config,
                                                                   std::chrono::milliseconds budget,
                                                                   const SilentPeerLimits& silent) {
  using Clock = std::chrono::steady_clock;
  const std::string url = build_connection_url(config);
  const auto deadline = Clock::now() + budget;
  const auto pause_cap = budget / 5;
  std::chrono::milliseconds pause{10};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    ConnPtr conn = connect_once(url, left.count(), silent);
    if (!conn) return std::unexpected(std::string("out of memory while connecting"));
    if (PQstatus(conn.get()) == CONNECTION_OK) {
      PQsetNoticeProcessor(conn.get(), drop_notice, nullptr);
      return std::make_unique<PostgresBackend>(std::move(conn));
    }
    std::string error = trimmed(PQerrorMessage(conn.get()));
    if (error.find("Connection refused") == std::string::npos) return std::unexpected(mask_credentials(error));
    const auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(mask_credentials("timed out while waiting for an open connection: " + error));
    const auto wait = std::min<Clock::duration>(pause, deadline - now);
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(pause_cap));
    if (Clock::now() >= deadline)
      return std::unexpected(mask_credentials("timed out while waiting for an open connection: " + error));
  }
}

}  // namespace tessaro::db::postgres
