// Integration tests of the MySQL and PostgreSQL backends against the throwaway loopback servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/engine/database.h"
#include "db/engine/mysql/mysql_backend.h"
#include "db/engine/postgres/postgres_backend.h"
#include "tests/servers/loopback_forward.h"
#include "tests/servers/servers_env.h"

namespace tessaro::db {
namespace {

using core::DbType;
using core::StatsConfig;

using testing::server;

// A loopback port bound without listening: connecting to it is refused for as long as it lives.
class RefusedPort {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one at bind, and getsockname
  // then reads the choice back into the same structure. Throwing on failure keeps a test from
  // running against port 0.
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot reserve a loopback port");
    port_ = ntohs(a.sin_port);
  }
  // The destructor closes the descriptor, so a copy would close it twice and give up the port
  // while the other object still relies on it.
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  ~RefusedPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }
  // Lets a test start listening later on the very port that has been refusing connections until
  // then.
  int fd() const { return fd_; }

 private:
  int fd_;
  unsigned port_ = 0;
};

// The parameter of the suite: one instance for each backend, selecting both the statements a test
// uses and the keys it reads.
struct Server {
  DbType type;
  std::string prefix;  // key prefix in servers.env
};

// GoogleTest finds this by argument-dependent lookup and prints the prefix in its messages instead
// of the raw bytes of the structure.
void PrintTo(const Server& s, std::ostream* os) { *os << s.prefix; }

// Becomes the last part of the test name, so it has to be unique within the suite and hold no
// punctuation.
std::string name_of(const ::testing::TestParamInfo<Server>& info) {
  return info.param.type == DbType::Mysql ? "Mysql" : "Postgres";
}

class ServerTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing environment shows as
    // this one message and not as a string of connection errors.
    ASSERT_FALSE(server(key("PORT")).empty())
        << "servers.env not found: TESSARO_SERVERS_ENV must name the file start.sh wrote";
  }

  // Builds the key of the current backend: "PORT" becomes "MYSQL_PORT" or "PG_PORT".
  std::string key(const std::string& name) const { return GetParam().prefix + "_" + name; }
  bool mysql() const { return GetParam().type == DbType::Mysql; }
  std::string password() const { return server(key("PASSWORD")); }

  StatsConfig config(const std::string& user, const std::string& pass, const std::string& host, const std::string& port,
                     const std::string& database) const {
    StatsConfig c;
    c.db_type = GetParam().type;
    // The password goes in unescaped, even when it contains ':' or '@', so the code that reads
    // this string has to find the right separators by itself.
    c.connect_string = user + ":" + pass + "@" + host + ":" + port + "/" + database;
    return c;
  }
  StatsConfig good_config() const {
    return config(server(key("USER")), password(), "127.0.0.1", server(key("PORT")), server(key("DB")));
  }

  // Throws where a test would use ASSERT, because the ASSERT macros work only in functions that
  // return void. GoogleTest reports the exception as a failure of the running test.
  StatsDb open() const {
    auto db = open_database(good_config());
    if (!db) throw std::runtime_error("open failed: " + db.error().cause.value_or(db.error().message));
    return std::move(*db);
  }

  // Runs the statement that belongs to this backend and returns every value, row by row.
  static std::vector<std::vector<std::string>> values(StatsDb& db, const std::string& sql,
                                                      std::vector<SqlParam> params = {}) {
    // A failed statement throws, so callers can run CREATE and INSERT through this helper and
    // ignore the result without missing an error. The values are copied into strings and outlive
    // the fetched rows.
    auto rows = fetch_rows(db, sql, params);
    if (!rows) throw std::runtime_error("query failed: " + rows.error().message());
    std::vector<std::vector<std::string>> out(rows->row_count());
    for (std::size_t r = 0; r < rows->row_count(); ++r)
      for (std::size_t c = 0; c < rows->column_count(); ++c) out[r].emplace_back(rows->value(r, c));
    return out;
  }

  // A failed open gives the fixed context line and a cause without any password in it.
  void expect_connect_failure(const StatsConfig& c, const std::string& secret) const {
    auto db = open_database(c);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, "Failed to connect to database");
    ASSERT_TRUE(db.error().cause.has_value());
    // An empty cause would pass the two searches below without proving anything, so it is ruled
    // out first.
    EXPECT_FALSE(db.error().cause->empty());
    EXPECT_EQ(db.error().cause->find(secret), std::string::npos) << "password leaked into the error text";
    // The server's real password is searched for as well as `secret`, because some callers connect
    // with the real one and a wrong user or database.
    EXPECT_EQ(db.error().cause->find(password()), std::string::npos) << "password leaked into the error text";
  }
};

TEST_P(ServerTest, OpensThroughTheModuleAndRunsStatements) {
  StatsDb db = open();
  EXPECT_EQ(db.type(), GetParam().type);
  auto rows = fetch_rows(db, "SELECT 1 AS aCPU, 'x' AS t", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->row_count(), 1u);
  // PostgreSQL folds unquoted aliases to lower case; MySQL keeps them as written.
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{mysql() ? "aCPU" : "acpu", "t"}));
  EXPECT_EQ(rows->value(0, 0), "1");

  // No row matches this id. The column names still have to arrive, since callers can't derive them
  // from rows that do not exist.
  auto none = fetch_rows(db, "SELECT id, server_id FROM qex_stats2_history WHERE id = -12345", {});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->row_count(), 0u);
  EXPECT_EQ(none->columns(), (std::vector<std::string>{"id", "server_id"}));
}

TEST_P(ServerTest, PostgresSessionsRunWithoutJitAndWithAllFloatDigits) {
  // Skipping returns from the test here, before a connection is opened.
  if (mysql()) GTEST_SKIP() << "PostgreSQL session settings";
  StatsDb db = open();
  // Asks the server for the values in effect in this very session, which shows that the settings
  // were applied and not merely requested.
  EXPECT_EQ(values(db, "SELECT current_setting('jit'), current_setting('extra_float_digits')"),
            (std::vector<std::vector<std::string>>{{"off", "3"}}));
}

TEST_P(ServerTest, ConnectionFailuresGiveTheContextLineAndNoPassword) {
  const std::string wrong = "Wr0ng:p@ss w0rd";
  expect_connect_failure(config(server(key("USER")), wrong, "127.0.0.1", server(key("PORT")), server(key("DB"))),
                         wrong);
  // This call and the next send the real password, so for them the helper's second search is the
  // one that matters; `wrong` is never sent.
  expect_connect_failure(config("nosuchuser", password(), "127.0.0.1", server(key("PORT")), server(key("DB"))), wrong);
  expect_connect_failure(config(server(key("USER")), password(), "127.0.0.1", server(key("PORT")), "no_such_db"),
                         wrong);
}

TEST_P(ServerTest, MissingTableIsADatabaseError) {
  StatsDb db = open();
  auto rows = fetch_rows(db, "SELECT * FROM no_such_table_h6", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), core::ErrorKind::Database);
  // The server's own text has to reach the caller, and the table name shows that it did.
  EXPECT_NE(rows.error().message().find("no_such_table_h6"), std::string::npos) << rows.error().message();
  // The connection stays usable after a failed statement.
  EXPECT_EQ(values(db, "SELECT 5"), (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST_P(ServerTest, MarkerCountMismatchIsAnErrorNotACrash) {
  StatsDb db = open();
  // Two markers against one parameter. The casts give PostgreSQL a definite type for each marker,
  // so the count is the only thing wrong with the statement.
  const std::string sql = mysql() ? "SELECT ?, ?" : "SELECT $1::text, $2::text";
  std::vector<SqlParam> one{std::string("a")};
  auto rows = fetch_rows(db, sql, one);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), core::ErrorKind::Database);
}

// One value written in the SQL of each backend, with the text it must decode to. A null statement
// skips the case on that backend, so its expected text is not read.
struct DecodeCase {
  const char* name;
  const char* mysql_sql;  // nullptr: not expressible on this backend
  const char* mysql_text;
  const char* pg_sql;
  const char* pg_text;
};

// Floats are expected in full without an exponent (1e-7 as 0.0000001), while decimals keep their
// scale (12.5 as 12.5000). Types that are not decoded, such as unsigned bigint, real, binary, date
// and boolean, come out as "NULL", so this text alone can't be told apart from an SQL null or from
// the word itself.
const DecodeCase kDecodeCases[] = {
    {"integer", "SELECT 42", "42", "SELECT 42", "42"},
    {"negative integer", "SELECT -7", "-7", "SELECT -7", "-7"},
    {"bigint extreme", "SELECT CAST(-9223372036854775808 AS SIGNED)", "-9223372036854775808",
     "SELECT (-9223372036854775808)::bigint", "-9223372036854775808"},
    {"small integer column", "SELECT t FROM h6_vals WHERE b = 2", "2", "SELECT t FROM h6_vals WHERE b = 2", "2"},
    {"float", "SELECT CAST(2.5 AS DOUBLE)", "2.5", "SELECT 2.5::float8", "2.5"},
    {"integral float", "SELECT CAST(3.0 AS DOUBLE)", "3", "SELECT 3.0::float8", "3"},
    {"tiny float", "SELECT 1e-7", "0.0000001", "SELECT 1e-7::float8", "0.0000001"},
    {"float sum keeps all digits", "SELECT 0.1e0 + 0.2e0", "0.30000000000000004", "SELECT 0.1::float8 + 0.2::float8",
     "0.30000000000000004"},
    {"large float", "SELECT 1e20", "100000000000000000000", "SELECT 1e20::float8", "100000000000000000000"},
    {"float of a table", "SELECT AVG(f) FROM h6_vals", "0.5", "SELECT AVG(f) FROM h6_vals", "0.5"},
    {"float infinities", nullptr, nullptr, "SELECT '-Infinity'::float8", "-inf"},
    {"float nan", nullptr, nullptr, "SELECT 'NaN'::float8", "NaN"},
    {"decimal keeps scale", "SELECT CAST(12.5 AS DECIMAL(10,4))", "12.5000", "SELECT 12.5::numeric(10,4)", "12.5000"},
    {"negative decimal", "SELECT CAST(-0.5 AS DECIMAL(6,2))", "-0.50", "SELECT (-0.5)::numeric(6,2)", "-0.50"},
    {"sum over bigint", "SELECT SUM(b) FROM h6_vals", "6", "SELECT SUM(b) FROM h6_vals", "6"},
    {"average over bigint", "SELECT AVG(b) FROM h6_vals", "2.0000", "SELECT AVG(b) FROM h6_vals", "2.0000000000000000"},
    {"sum over no rows", "SELECT SUM(b) FROM h6_vals WHERE b > 100", "NULL", "SELECT SUM(b) FROM h6_vals WHERE b > 100",
     "NULL"},
    {"null", "SELECT NULL", "NULL", "SELECT NULL", "NULL"},
    {"null integer", "SELECT CAST(NULL AS SIGNED)", "NULL", "SELECT NULL::bigint", "NULL"},
    {"null text column", "SELECT s FROM h6_vals WHERE b = 3", "NULL", "SELECT s FROM h6_vals WHERE b = 3", "NULL"},
    {"text", "SELECT 'h\xC3\xA9llo'", "h\xC3\xA9llo", "SELECT 'h\xC3\xA9llo'", "h\xC3\xA9llo"},
    {"text column", "SELECT s FROM h6_vals WHERE b = 1", "one", "SELECT s FROM h6_vals WHERE b = 1", "one"},
    {"the word NULL", "SELECT 'NULL'", "NULL", "SELECT 'NULL'::text", "NULL"},
    {"text that looks numeric", "SELECT '007'", "007", "SELECT '007'::varchar", "007"},
    {"unsigned bigint", "SELECT CAST(5 AS UNSIGNED)", "NULL", nullptr, nullptr},
    {"real", nullptr, nullptr, "SELECT 1.5::real", "NULL"},
    {"real sum", nullptr, nullptr, "SELECT CAST(SUM(b) AS REAL) FROM h6_vals", "NULL"},
    {"binary", "SELECT CAST('ab' AS BINARY)", "NULL", "SELECT 'ab'::bytea", "NULL"},
    {"date and boolean", "SELECT CURDATE()", "NULL", "SELECT true", "NULL"},
};

TEST_P(ServerTest, DecodesEveryValueTypeAsText) {
  StatsDb db = open();
  // A temporary table belongs to the session that creates it, so the cases below must run on this
  // same connection. It disappears when the connection closes, leaving nothing for other tests.
  values(db, "CREATE TEMPORARY TABLE h6_vals (b BIGINT, s VARCHAR(20), t SMALLINT, f DOUBLE PRECISION)");
  // The aggregate cases depend on these rows: SUM(b) is 6, AVG(b) is 2 and AVG(f) is 1.5 / 3 =
  // 0.5. The third row supplies the null text column.
  values(db, "INSERT INTO h6_vals VALUES (1, 'one', 1, 0.5), (2, 'two', 2, 1.0), (3, NULL, 3, 0.0)");
  for (const auto& c : kDecodeCases) {
    const char* sql = mysql() ? c.mysql_sql : c.pg_sql;
    if (sql == nullptr) continue;
    // Adds the case name to each failure message. The ASSERTs below end the whole test, so the
    // cases after a failed one are not run.
    SCOPED_TRACE(c.name);
    auto rows = fetch_rows(db, sql, {});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->row_count(), 1u);
    ASSERT_EQ(rows->column_count(), 1u);
    EXPECT_EQ(rows->value(0, 0), mysql() ? c.mysql_text : c.pg_text);
  }
}

TEST_P(ServerTest, BindsEveryParameterKind) {
  StatsDb db = open();
  // The marker for parameter n: "$2" for PostgreSQL, and a plain "?" for MySQL, which goes by
  // position and ignores the number.
  const auto m = [&](int n) { return mysql() ? std::string("?") : "$" + std::to_string(n); };
  values(db, "CREATE TEMPORARY TABLE h6_params (s VARCHAR(40))");
  // The doubled quote is SQL's escape, so the stored text is it's. The search below binds that
  // text without escaping it.
  values(db, "INSERT INTO h6_params VALUES ('it''s'), ('plain')");
  using Rows = std::vector<std::vector<std::string>>;
  // 9007199254740993 is 2^53 + 1, which a double can't hold. A parameter that went through
  // floating point on its way would miss the expected last digit.
  EXPECT_EQ(values(db, "SELECT " + m(1) + " + 1", {std::int64_t{9007199254740993}}), (Rows{{"9007199254740994"}}));
  EXPECT_EQ(values(db, "SELECT " + m(1) + " * 2", {1.25}), (Rows{{"2.5"}}));
  EXPECT_EQ(values(db, "SELECT " + m(1) + " * 1", {1e-7}), (Rows{{"0.0000001"}}));
  EXPECT_EQ(values(db, "SELECT COUNT(*) FROM h6_params WHERE s = " + m(1), {std::string("it's")}), (Rows{{"1"}}));
  // A quoted text stays one value: it cannot change what the statement does.
  EXPECT_EQ(values(db, "SELECT COUNT(*) FROM h6_params WHERE s = " + m(1), {std::string("x' OR '1'='1")}),
            (Rows{{"0"}}));
  // Comparing with NULL is true for no row, so the count is 0. Had the null been bound as a text
  // or left out, the result could be a match or an error.
  EXPECT_EQ(values(db, "SELECT COUNT(*) FROM h6_params WHERE s = " + m(1), {SqlNull{}}), (Rows{{"0"}}));
  // A null beside a value checks that the parameters keep their places. PostgreSQL gets casts
  // because nothing else in the statement gives the markers a type.
  EXPECT_EQ(values(db, mysql() ? "SELECT ?, ?" : "SELECT $1::text, $2::bigint", {SqlNull{}, std::int64_t{-3}}),
            (Rows{{"NULL", "-3"}}));
}

TEST_P(ServerTest, FetchesLargeResultsAndLongValues) {
  StatsDb db = open();
  // seq_1_to_20000 is a virtual table of MariaDB's sequence engine. Its column is an unsigned
  // bigint, which the decoding cases expect as "NULL", hence the cast to SIGNED.
  const std::string series = mysql() ? "SELECT CAST(seq AS SIGNED), CONCAT('v', seq), seq / 4 FROM seq_1_to_20000"
                                     : "SELECT n, 'v' || n, n::float8 / 4 FROM generate_series(1, 20000) AS n";
  auto rows = fetch_rows(db, series, {});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->row_count(), 20000u);
  EXPECT_EQ(rows->value(0, 1), "v1");
  EXPECT_EQ(rows->value(19999, 0), "20000");
  EXPECT_EQ(rows->value(19999, 1), "v20000");
  // Row index 1 holds n = 2, and 2 / 4 is 0.5. MySQL divides exactly and adds four digits of
  // scale, while the PostgreSQL statement divides a float.
  EXPECT_EQ(rows->value(1, 2), mysql() ? "0.5000" : "0.5");

  // Short and long values in one column: a value longer than the column's buffer still comes whole.
  auto long_rows = fetch_rows(db, "SELECT 'a' UNION ALL SELECT REPEAT('x', 300000)", {});
  ASSERT_TRUE(long_rows.has_value()) << long_rows.error().message();
  ASSERT_EQ(long_rows->row_count(), 2u);
  EXPECT_EQ(long_rows->value(0, 0), "a");
  EXPECT_EQ(long_rows->value(1, 0), std::string(300000, 'x'));
}

// Records what a statement streams; refuses every row after the first `take`.
class RecordingSink final : public RowSink {
 public:
  // The default is the largest size_t, a count the stored rows don't reach, so a sink made without
  // an argument accepts the whole result.
  explicit RecordingSink(std::size_t take = static_cast<std::size_t>(-1)) : take_(take) {}
  void columns(std::span<const std::string> names) override {
    // Counted, not just stored, so that a test can tell names delivered once from names repeated
    // or never sent.
    ++column_calls;
    column_names.assign(names.begin(), names.end());
  }
  bool row(std::span<const std::string_view> values) override {
    // Checked before storing, so exactly `take_` rows are kept and the next one is refused.
    // Returning false is how a sink tells the sender to stop.
    if (rows.size() == take_) return false;
    // The values are only views, so they are copied into strings that the test can read after the
    // statement has ended.
    rows.emplace_back(values.begin(), values.end());
    return true;
  }

  int column_calls = 0;
  std::vector<std::string> column_names;
  std::vector<std::vector<std::string>> rows;

 private:
  std::size_t take_;
};

TEST_P(ServerTest, StreamsEveryRowInOrderAfterTheColumnNames) {
  StatsDb db = open();
  const std::string series = mysql() ? "SELECT CAST(seq AS SIGNED) AS n, seq / 4 AS q FROM seq_1_to_20000"
                                     : "SELECT n, n::float8 / 4 AS q FROM generate_series(1, 20000) AS n";
  RecordingSink sink;
  auto done = stream_rows(db, series, {}, sink);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(sink.column_calls, 1);
  EXPECT_EQ(sink.column_names, (std::vector<std::string>{"n", "q"}));
  ASSERT_EQ(sink.rows.size(), 20000u);
  // ASSERT and not EXPECT, so a shifted result stops at the first wrong row and does not print up
  // to 20000 failures. Index 0 holds the number 1.
  for (std::size_t i = 0; i < sink.rows.size(); ++i) ASSERT_EQ(sink.rows[i][0], std::to_string(i + 1)) << i;
  EXPECT_EQ(sink.rows[1][1], mysql() ? "0.5000" : "0.5");

  RecordingSink empty;
  ASSERT_TRUE(stream_rows(db, "SELECT id, server_id FROM qex_stats2_history WHERE id = -12345", {}, empty));
  // The names are delivered even though no row follows.
  EXPECT_EQ(empty.column_calls, 1);
  EXPECT_TRUE(empty.rows.empty());
}

// Row 1000 fails after the rows before it have been sent.
std::string failing_at_row_1000(bool mysql) {
  // In MySQL the inner SELECT yields the two rows 1000 and 2 where a single value is needed;
  // because it refers to `seq`, it depends on the outer row. In PostgreSQL the divisor 1000 - n
  // reaches zero at n = 1000. Either way the 999 rows before it are good.
  return mysql ? "SELECT IF(seq = 1000, (SELECT seq UNION SELECT 2), seq) AS v FROM seq_1_to_2000"
               : "SELECT 1000 / (1000 - n) AS v FROM generate_series(1, 2000) AS n";
}

TEST_P(ServerTest, AnErrorInTheMiddleOfAResultIsTheStatementsError) {
  StatsDb db = open();
  RecordingSink sink;
  auto streamed = stream_rows(db, failing_at_row_1000(mysql()), {}, sink);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind(), core::ErrorKind::Database);
  // Each server words its failure differently; finding that wording shows that the error comes
  // from row 1000 and not from a mistake in the statement.
  const std::string text = mysql() ? "Subquery returns more than 1 row" : "division by zero";
  EXPECT_NE(streamed.error().message().find(text), std::string::npos) << streamed.error().message();
  // The rows before the failure did arrive one by one; the caller drops them.
  EXPECT_EQ(sink.rows.size(), 999u);

  // Collected, the same statement gives the error and no rows at all.
  auto collected = fetch_rows(db, failing_at_row_1000(mysql()), {});
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error().message(), streamed.error().message());
  // Remains of the broken result on the connection would spoil this next statement.
  EXPECT_EQ(values(db, "SELECT 5"), (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST_P(ServerTest, ARefusedRowFailsTheStatementAndTheConnectionStaysUsable) {
  StatsDb db = open();
  // Takes ten rows and refuses the eleventh.
  RecordingSink sink(10);
  // Most of the 5000 rows are still outstanding when the sink refuses, which makes the SELECT 5 at
  // the end a real check that they do not get in its way. The MySQL column needs no cast here,
  // since only the number of rows is compared.
  const std::string series = mysql() ? "SELECT seq FROM seq_1_to_5000" : "SELECT n FROM generate_series(1, 5000) AS n";
  auto done = stream_rows(db, series, {}, sink);
  ASSERT_FALSE(done.has_value());
  // The sink gives no reason for refusing, and the statement reports the refusal as a result that
  // is too large.
  EXPECT_EQ(done.error().message(), core::StatsError::database(std::string(kResultTooLarge)).message());
  EXPECT_EQ(sink.rows.size(), 10u);
  EXPECT_EQ(values(db, "SELECT 5"), (std::vector<std::vector<std::string>>{{"5"}}));
}

// A statement that keeps the server busy, and the connection quiet, for longer than the watch for
// a silent server allows still finishes: the server's kernel answers the keepalive probes.
TEST_P(ServerTest, ALongStatementOutlivesTheSilentServerWatch) {
  // The longest duration here is two seconds, so the five-second sleep below clearly exceeds it
  // while the test stays short.
  const SilentPeerLimits quick{std::chrono::seconds(1), std::chrono::seconds(1), 2, std::chrono::milliseconds(2000)};
  // The backends are opened directly because their open functions take the limits as an argument.
  // For MySQL, the nullopt stands where the socket tests pass their candidates.
  auto backend = mysql() ? mysql::open_mysql(good_config(), std::nullopt, mysql::kAttemptBudget, quick)
                         : postgres::open_postgres(good_config(), postgres::kConnectBudget, quick);
  ASSERT_TRUE(backend.has_value()) << backend.error();
  std::vector<SqlParam> none;
  const auto start = std::chrono::steady_clock::now();
  auto rows = (*backend)->query(mysql() ? "SELECT SLEEP(5), 7" : "SELECT pg_sleep(5), 7", none);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->value(0, 1), "7");
  // Confirms that the server really slept, so a statement that returned early can't pass as having
  // outlived the limits.
  EXPECT_GE(spent, std::chrono::seconds(5));
}

// Runs each TEST_P once per server, under names such as
// Servers/ServerTest.MissingTableIsADatabaseError/Mysql.
INSTANTIATE_TEST_SUITE_P(Servers, ServerTest,
                         ::testing::Values(Server{DbType::Mysql, "MYSQL"}, Server{DbType::Postgres, "PG"}), name_of);

// Socket fallback. The trusted candidates are fixed system paths; here the test server's own
// socket is the only candidate, and it passes the same ownership checks.
class MysqlSocketFallback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server("MYSQL_SOCKET").empty()) << "servers.env not found"; }

  // There is no separate port argument; a caller that needs a port appends it to the host, as in
  // "localhost:" followed by the number.
  static StatsConfig config(const std::string& user, const std::string& pass, const std::string& host) {
    StatsConfig c;
    c.db_type = DbType::Mysql;
    c.connect_string = user + ":" + pass + "@" + host + "/" + server("MYSQL_DB");
    return c;
  }
  static auto open(const StatsConfig& c) {
    // Kept in a named variable because the candidate list holds only a view of it, which must stay
    // valid during the call.
    const std::string socket = server("MYSQL_SOCKET");
    // The first path does not exist, so the open also has to get past a missing candidate to reach
    // the real socket.
    const std::string_view candidates[] = {"/nonexistent/h6/mysqld.sock", socket};
    return mysql::open_mysql(c, candidates);
  }
};

TEST_F(MysqlSocketFallback, LoginRefusedOverTcpSucceedsThroughTheSocketKeepingAccountAndDatabase) {
  // Declared outside the loop so that its port stays reserved, and therefore refusing, while the
  // second host is tried.
  RefusedPort refused;
  const std::string user = server("MYSQL_SOCKET_USER");
  const std::string pass = server("MYSQL_SOCKET_PASSWORD");
  // Refused by the server (account unknown for 127.0.0.1), and refused TCP connection.
  for (const std::string& host : {"localhost:" + server("MYSQL_PORT"), "LocalHost:" + refused.port()}) {
    SCOPED_TRACE(host);
    // The second host is spelled "LocalHost", so the fallback must recognise the name regardless
    // of case.
    auto backend = open(config(user, pass, host));
    ASSERT_TRUE(backend.has_value()) << backend.error();
    std::vector<SqlParam> none;
    auto rows = (*backend)->query("SELECT CURRENT_USER(), DATABASE()", none);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    // CURRENT_USER() names the account the server matched; "@localhost" shows the login went
    // through the socket, and DATABASE() below shows that the database name was carried over to
    // it.
    EXPECT_EQ(rows->value(0, 0), user + "@localhost");
    EXPECT_EQ(rows->value(0, 1), server("MYSQL_DB"));
  }
}

TEST_F(MysqlSocketFallback, NoFallbackForAnAddressAndTheSecondAttemptIsFinal) {
  const std::string user = server("MYSQL_SOCKET_USER");
  const std::string pass = server("MYSQL_SOCKET_PASSWORD");
  // The socket would accept these same credentials, as the test above shows, so a failure here
  // means that it was not tried for a numeric address.
  auto by_address = open(config(user, pass, "127.0.0.1:" + server("MYSQL_PORT")));
  ASSERT_FALSE(by_address.has_value());
  EXPECT_NE(by_address.error().find("127.0.0.1"), std::string::npos) << by_address.error();
  EXPECT_EQ(by_address.error().find(pass), std::string::npos);

  // The socket attempt fails too (wrong password): its error is the one reported.
  const std::string wrong = "n0t-the:password";
  auto second = open(config(user, wrong, "localhost:" + server("MYSQL_PORT")));
  ASSERT_FALSE(second.has_value());
  // The server names the account it refused. "@'localhost'" is how it sees a login through the
  // socket, which tells this error from that of the TCP attempt.
  EXPECT_NE(second.error().find("'" + user + "'@'localhost'"), std::string::npos) << second.error();
  EXPECT_EQ(second.error().find(wrong), std::string::npos);
}

TEST(MysqlRefused, RefusedAddressFailsAtOnce) {
  RefusedPort refused;
  StatsConfig c;
  c.db_type = DbType::Mysql;
  c.connect_string = "u:secretpw@127.0.0.1:" + refused.port() + "/qexstats2";
  const auto start = std::chrono::steady_clock::now();
  auto db = open_database(c);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message, "Failed to connect to database");
  EXPECT_EQ(db.error().cause.value_or("").find("secretpw"), std::string::npos);
  // A generous bound that still catches an open which keeps retrying a refused port for long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PostgresRefused, RetriesUntilTheBudgetIsSpentThenTimesOut) {
  RefusedPort refused;
  StatsConfig c;
  c.db_type = DbType::Postgres;
  c.connect_string = "u:secretpw@127.0.0.1:" + refused.port() + "/qexstats2";
  // Passed in explicitly to keep the test short; the lower and upper bounds on the elapsed time
  // below are measured against it.
  const auto budget = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto backend = postgres::open_postgres(c, budget);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(backend.has_value());
  EXPECT_NE(backend.error().find("timed out"), std::string::npos) << backend.error();
  // The error has to carry the reason for the last refusals besides the timeout, or a user could
  // not tell a stopped server from a slow one.
  EXPECT_NE(backend.error().find("Connection refused"), std::string::npos) << backend.error();
  EXPECT_EQ(backend.error().find("secretpw"), std::string::npos);
  EXPECT_GE(spent, budget);
  EXPECT_LT(spent, budget + std::chrono::seconds(2));
}

TEST(PostgresRefused, RefusedConnectionIsRetriedUntilTheServerAnswers) {
  ASSERT_FALSE(server("PG_PORT").empty()) << "servers.env not found";
  // The port refuses for 400 ms, then forwards one connection to the real server.
  RefusedPort late;
  const int target = std::stoi(server("PG_PORT"));
  std::thread forwarder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (listen(late.fd(), 1) != 0) return;
    testing::forward_one(late.fd(), target);
  });
  StatsConfig c;
  c.db_type = DbType::Postgres;
  c.connect_string =
      server("PG_USER") + ":" + server("PG_PASSWORD") + "@127.0.0.1:" + late.port() + "/" + server("PG_DB");
  const auto start = std::chrono::steady_clock::now();
  auto backend = postgres::open_postgres(c, std::chrono::milliseconds(5000));
  const auto spent = std::chrono::steady_clock::now() - start;
  if (backend) {
    std::vector<SqlParam> none;
    auto rows = (*backend)->query("SELECT 7", none);
    EXPECT_TRUE(rows.has_value() && rows->value(0, 0) == "7");
    backend->reset();  // closes the connection, which ends the forwarder
  }
  forwarder.join();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_GE(spent, std::chrono::milliseconds(400));
  EXPECT_LT(spent, std::chrono::seconds(3));
}

TEST(PostgresRefused, OtherFailuresAreNotRetried) {
  ASSERT_FALSE(server("PG_PORT").empty()) << "servers.env not found";
  StatsConfig c;
  c.db_type = DbType::Postgres;
  c.connect_string = server("PG_USER") + ":wrong-pw@127.0.0.1:" + server("PG_PORT") + "/" + server("PG_DB");
  const auto start = std::chrono::steady_clock::now();
  auto backend = postgres::open_postgres(c, std::chrono::milliseconds(5000));
  ASSERT_FALSE(backend.has_value());
  EXPECT_NE(backend.error().find("password authentication failed"), std::string::npos) << backend.error();
  // The verbose form's source position of the server is no part of what a reader is told.
  EXPECT_EQ(backend.error().find("LOCATION"), std::string::npos) << backend.error();
  EXPECT_EQ(backend.error().find('\n'), std::string::npos) << backend.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tessaro::db
