// The faults a busy central server produces, against the throwaway servers: locks held by other
// sessions, statements past their time limit, connection slots taken, replay conflicts on a hot
// standby, a pooler in transaction mode in front of PostgreSQL, and account names that a URL
// would misread.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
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
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string env_value(const std::string& key) { return testing::server(key); }

StatsConfig config_for(DbType type, const std::string& user, const std::string& password, const std::string& port,
                       const std::string& database = env_value("PG_DB")) {
  StatsConfig c;
  c.db_type = type;
  c.connect_string = user + ":" + password + "@127.0.0.1:" + port + "/" + database;
  return c;
}

// The database where the standby's replay conflicts are made.
constexpr const char* kConflicts = "conflicts";

StatsConfig pg(const std::string& port_key = "PG_PORT") {
  return config_for(DbType::Postgres, env_value("PG_USER"), env_value("PG_PASSWORD"), env_value(port_key));
}
StatsConfig pg_with_port(const std::string& port) {
  return config_for(DbType::Postgres, env_value("PG_USER"), env_value("PG_PASSWORD"), port);
}
StatsConfig my() {
  return config_for(DbType::Mysql, env_value("MYSQL_USER"), env_value("MYSQL_PASSWORD"), env_value("MYSQL_PORT"),
                    env_value("MYSQL_DB"));
}

StatsDb open(const StatsConfig& c) {
  auto db = open_database(c);
  if (!db) throw std::runtime_error("open failed: " + db.error().cause.value_or(db.error().message));
  return std::move(*db);
}

std::vector<std::string> first_row(StatsDb& db, const std::string& sql) {
  auto rows = fetch_rows(db, sql, {});
  if (!rows) throw std::runtime_error("query failed: " + rows.error().message());
  std::vector<std::string> out;
  for (std::size_t c = 0; rows->row_count() > 0 && c < rows->column_count(); ++c) out.emplace_back(rows->value(0, c));
  return out;
}

// A session of the server's own client library, for what the report never does (locks, writes).
struct PgSession {
  explicit PgSession(const std::string& port, const std::string& db = env_value("PG_DB")) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const std::string user = env_value("PG_USER"), password = env_value("PG_PASSWORD");
    const char* values[] = {"127.0.0.1", port.c_str(), user.c_str(), password.c_str(), db.c_str(), nullptr};
    conn.reset(PQconnectdbParams(keys, values, 0));
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
  }
  void exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn{nullptr, &PQfinish};
};

struct MySession {
  MySession() {
    if (mysql_real_connect(m, "127.0.0.1", env_value("MYSQL_USER").c_str(), env_value("MYSQL_PASSWORD").c_str(),
                           env_value("MYSQL_DB").c_str(), static_cast<unsigned>(std::stoi(env_value("MYSQL_PORT"))),
                           nullptr, 0) == nullptr)
      throw std::runtime_error(mysql_error(m));
  }
  ~MySession() { mysql_close(m); }
  void exec(const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
  }
  MYSQL* m = mysql_init(nullptr);
};

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(env_value("PG_PORT").empty()) << "TESSARO_SERVERS_ENV must name servers.env"; }
};

// The statement's error as the people formats show it, and how long it took.
std::pair<std::string, milliseconds> failure_of(StatsDb& db, const std::string& sql) {
  const auto start = steady_clock::now();
  auto rows = fetch_rows(db, sql, {});
  const auto spent = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  return {rows ? std::string("no failure") : rows.error().detail(), spent};
}

TEST_F(ServerFaults, ALockHeldByAnotherSessionEndsAtTheLockWaitWithItsName) {
  PgSession pg_holder(env_value("PG_PORT"));
  pg_holder.exec("BEGIN; LOCK TABLE qex_stats2_history IN ACCESS EXCLUSIVE MODE");
  MySession my_holder;
  my_holder.exec("LOCK TABLES qex_stats2_history WRITE");
  for (StatsConfig c : {pg(), my()}) {
    c.report_lock_timeout = 1;
    StatsDb db = open(c);
    const auto [cause, spent] = failure_of(db, "SELECT COUNT(*) FROM qex_stats2_history");
    EXPECT_EQ(cause, "the database was locked for 1 s by another session");
    EXPECT_GE(spent, milliseconds(900));
    EXPECT_LT(spent, milliseconds(3000));
    EXPECT_EQ(first_row(db, "SELECT 5"), std::vector<std::string>{"5"});  // the session goes on
  }
}

TEST_F(ServerFaults, AStatementEndsAtItsTimeLimitWithItsName) {
  const std::pair<StatsConfig, const char*> cases[] = {
      {pg(), "SELECT pg_sleep(10)"},
      {my(),
       "SELECT COUNT(*) FROM information_schema.collations a, information_schema.collations b, "
       "information_schema.collations c, information_schema.collations d"},
  };
  for (auto [c, sql] : cases) {
    c.report_statement_timeout = 1;
    StatsDb db = open(c);
    const auto [cause, spent] = failure_of(db, sql);
    EXPECT_EQ(cause, "statement timeout after 1 s") << sql;
    EXPECT_LT(spent, milliseconds(3000));
  }
}

TEST_F(ServerFaults, TheDefaultBoundsAreSetInEverySession) {
  StatsDb pg_db = open(pg());
  EXPECT_EQ(first_row(pg_db,
                      "SELECT current_setting('lock_timeout'), current_setting('statement_timeout'), "
                      "current_setting('application_name')"),
            (std::vector<std::string>{"10s", "30s", "tessaro-statistics"}));
  StatsDb my_db = open(my());
  EXPECT_EQ(first_row(my_db, "SELECT CAST(@@lock_wait_timeout AS SIGNED), @@max_statement_time"),
            (std::vector<std::string>{"10", "30"}));
  // The program's name is one of the session's connection attributes.
  EXPECT_EQ(first_row(my_db,
                      "SELECT ATTR_VALUE FROM performance_schema.session_connect_attrs "
                      "WHERE PROCESSLIST_ID = CONNECTION_ID() AND ATTR_NAME = 'program_name'"),
            std::vector<std::string>{"tessaro-statistics"});
}

TEST_F(ServerFaults, ThroughPgBouncerInTransactionModeEverySettingHolds) {
  // What the program sent before: startup options, which the pooler refuses.
  const std::string port = env_value("PGBOUNCER_PORT");
  const std::string user = env_value("PG_USER"), password = env_value("PG_PASSWORD"), dbname = env_value("PG_DB");
  const char* keys[] = {"host", "port", "user", "password", "dbname", "options", nullptr};
  const char* values[] = {"127.0.0.1",    port.c_str(), user.c_str(), password.c_str(),
                          dbname.c_str(), "-c jit=off", nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> old_way(PQconnectdbParams(keys, values, 0), &PQfinish);
  EXPECT_NE(std::string(PQerrorMessage(old_way.get())).find("unsupported startup parameter"), std::string::npos);

  // Two clients at once, so that the pool hands their transactions different server connections.
  StatsDb a = open(pg("PGBOUNCER_PORT"));
  StatsDb b = open(pg("PGBOUNCER_PORT"));
  for (int i = 0; i < 3; ++i) {
    for (StatsDb* db : {&a, &b}) {
      EXPECT_EQ(first_row(*db,
                          "SELECT current_setting('jit'), current_setting('extra_float_digits'), "
                          "current_setting('statement_timeout'), 0.1::float8 + 0.2::float8"),
                (std::vector<std::string>{"off", "3", "30s", "0.30000000000000004"}));
    }
  }
  // The settings stay in the report's transactions: the pool's server connections keep their own.
  PgSession other(port);
  std::unique_ptr<PGresult, decltype(&PQclear)> jit(PQexec(other.conn.get(), "SHOW jit"), &PQclear);
  EXPECT_EQ(std::string(PQgetvalue(jit.get(), 0, 0)), "on");
}

TEST_F(ServerFaults, AnyAccountNameWorks) {
  const std::string user = env_value("ODD_USER");
  ASSERT_EQ(user, "t?%@ x");
  StatsDb pg_db = open(config_for(DbType::Postgres, user, env_value("ODD_PASSWORD"), env_value("PG_PORT")));
  EXPECT_EQ(first_row(pg_db, "SELECT current_user"), std::vector<std::string>{user});
  StatsDb my_db =
      open(config_for(DbType::Mysql, user, env_value("ODD_PASSWORD"), env_value("MYSQL_PORT"), env_value("MYSQL_DB")));
  EXPECT_EQ(first_row(my_db, "SELECT CURRENT_USER()"), std::vector<std::string>{user + "@127.0.0.1"});
}

TEST_F(ServerFaults, ATakenConnectionSlotIsWaitedForWithinTheBudget) {
  const std::string user = env_value("SLOTS_USER"), password = env_value("SLOTS_PASSWORD");
  for (const DbType type : {DbType::Postgres, DbType::Mysql}) {
    const bool is_pg = type == DbType::Postgres;
    const StatsConfig c = config_for(type, user, password, env_value(is_pg ? "PG_PORT" : "MYSQL_PORT"),
                                     env_value(is_pg ? "PG_DB" : "MYSQL_DB"));
    auto holder = std::make_unique<StatsDb>(open(c));  // the account's one connection
    std::thread release([&] {
      std::this_thread::sleep_for(milliseconds(700));
      holder.reset();
    });
    const auto start = steady_clock::now();
    auto second = open_database(c);
    const auto spent = steady_clock::now() - start;
    release.join();
    ASSERT_TRUE(second.has_value()) << second.error().cause.value_or("");
    EXPECT_GE(spent, milliseconds(650));
    EXPECT_LT(spent, milliseconds(5000));
  }
}

// A PostgreSQL server's port that answers its first connections as a server does that is starting
// up, recovering or out of slots (an ErrorResponse with `sqlstate` after the startup packet), then
// forwards the next one to the real server.
class TransientServer {
 public:
  TransientServer(int refusals, const std::string& sqlstate, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    worker_ = std::thread([this, refusals, sqlstate, text] {
      for (int i = 0; i < refusals; ++i) refuse(sqlstate, text);
      testing::forward_one(fd_, std::stoi(env_value("PG_PORT")));
    });
  }
  ~TransientServer() {
    shutdown(fd_, SHUT_RDWR);  // a worker still waiting for connections stops
    worker_.join();
    close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  static bool read_exactly(int fd, char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Declines encryption requests until the startup packet, then answers it with the error.
  void refuse(const std::string& sqlstate, const std::string& text) {
    const int client = accept(fd_, nullptr, nullptr);
    for (;;) {
      char head[8];
      if (!read_exactly(client, head, 8)) break;
      std::uint32_t length = 0, code = 0;
      std::memcpy(&length, head, 4);
      std::memcpy(&code, head + 4, 4);
      length = ntohl(length);
      if (ntohl(code) == 80877103 || ntohl(code) == 80877104) {  // SSL or GSS encryption request
        if (write(client, "N", 1) != 1) break;
        continue;
      }
      std::string rest(length - 8, '\0');
      if (!read_exactly(client, rest.data(), rest.size())) break;
      std::string fields;
      for (const std::string& field : {std::string("SFATAL"), std::string("VFATAL"), "C" + sqlstate, "M" + text}) {
        fields += field;
        fields += '\0';
      }
      fields += '\0';
      const std::uint32_t size = htonl(static_cast<std::uint32_t>(fields.size() + 4));
      std::string message = "E";
      message.append(reinterpret_cast<const char*>(&size), 4);
      message += fields;
      (void)!write(client, message.data(), message.size());
      break;
    }
    close(client);
  }

  int fd_ = socket(AF_INET, SOCK_STREAM, 0);
  unsigned port_ = 0;
  std::thread worker_;
};

TEST_F(ServerFaults, AServerStartingUpOrOutOfSlotsIsTriedAgainWithinTheBudget) {
  const std::pair<const char*, const char*> states[] = {
      {"57P03", "the database system is starting up"},
      {"57P03", "the database system is not yet accepting connections"},
      {"53300", "sorry, too many clients already"},
  };
  for (const auto& [sqlstate, text] : states) {
    TransientServer server(3, sqlstate, text);
    auto backend = postgres::open_postgres(pg_with_port(server.port()), milliseconds(5000));
    ASSERT_TRUE(backend.has_value()) << sqlstate << ": " << backend.error();
    EXPECT_EQ((*backend)->query("SELECT 7", {})->value(0, 0), "7");
    backend->reset();  // closes the connection, which ends the forwarding
  }
  // Past the budget, the server's own words, without the SQLSTATE.
  TransientServer server(1000, "57P03", "the database system is starting up");
  auto backend = postgres::open_postgres(pg_with_port(server.port()), milliseconds(600));
  ASSERT_FALSE(backend.has_value());
  EXPECT_NE(backend.error().find("FATAL:  the database system is starting up"), std::string::npos) << backend.error();
}

// Deletes and vacuums on the primary until stopped: each cleanup that the standby replays cancels
// its statements that began before it.
class ReplayConflicts {
 public:
  ReplayConflicts() : primary_(env_value("PG_PORT"), kConflicts) {
    // No autovacuum: only the vacuums made here replay.
    primary_.exec(
        "CREATE TABLE IF NOT EXISTS fault_conflict (x int) WITH (autovacuum_enabled = off); "
        "INSERT INTO fault_conflict SELECT 1");
    worker_ = std::thread([this] {
      PgSession session(env_value("PG_PORT"), kConflicts);
      while (!stop_) {
        session.exec("INSERT INTO fault_conflict SELECT generate_series(1, 100)");
        session.exec("DELETE FROM fault_conflict WHERE x > 1");
        session.exec("VACUUM fault_conflict");
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  ~ReplayConflicts() {
    stop_ = true;
    worker_.join();
  }

 private:
  PgSession primary_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// The first value of a one-row answer.
std::string value_of(PgSession& session, const char* sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(session.conn.get(), sql), &PQclear);
  return PQntuples(r.get()) == 1 ? PQgetvalue(r.get(), 0, 0) : "";
}

// Waits until the standby has replayed all that the primary wrote so far (at most 10 s).
void wait_for_replay(PgSession& standby) {
  PgSession primary(env_value("PG_PORT"), kConflicts);
  const std::string written = value_of(primary, "SELECT pg_current_wal_lsn()");
  const std::string sql = "SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn";
  for (int i = 0; i < 200 && value_of(standby, sql.c_str()) != "t"; ++i) std::this_thread::sleep_for(milliseconds(50));
}

// The standby's count of statements it cancelled for `kind` (confl_snapshot, confl_lock) in its
// database, or both together.
std::string standby_conflicts(PgSession& standby, const std::string& kind = "confl_snapshot + confl_lock") {
  const std::string sql = "SELECT " + kind + " FROM pg_stat_database_conflicts WHERE datname = current_database()";
  return value_of(standby, sql.c_str());
}

TEST_F(ServerFaults, AHotStandbysReplayConflictIsTriedOnceMoreThenNamed) {
  PgSession standby(env_value("PG_STANDBY_PORT"), kConflicts);
  StatsDb db = open(config_for(DbType::Postgres, env_value("PG_USER"), env_value("PG_PASSWORD"),
                               env_value("PG_STANDBY_PORT"), kConflicts));
  {
    ReplayConflicts conflicts;
    std::this_thread::sleep_for(milliseconds(300));
    const auto [cause, spent] = failure_of(db, "SELECT pg_sleep(1.5), COUNT(*) FROM fault_conflict");
    EXPECT_NE(cause.find("conflict with recovery"), std::string::npos) << cause;
    EXPECT_NE(cause.find("hot_standby_feedback"), std::string::npos) << cause;
    EXPECT_NE(cause.find("max_standby_streaming_delay"), std::string::npos) << cause;
  }
  // One conflict, then none: the second try reads a newer state and succeeds. The test servers are
  // shared: another test's catalog changes (a database made or dropped) replay as snapshot
  // conflicts of their own, and a try they cancel leaves the lock's conflict for the retry; such a
  // round proves nothing and is run again.
  for (int round = 1;; ++round) {
    wait_for_replay(standby);
    const std::string locks_before = standby_conflicts(standby, "confl_lock");
    const std::string snapshots_before = standby_conflicts(standby, "confl_snapshot");
    std::thread one([] {
      // The table locked as ALTER TABLE locks it while the statement runs: replaying the lock
      // cancels it once; the second try waits for the lock's end, which replays with the COMMIT.
      std::this_thread::sleep_for(milliseconds(400));
      PgSession primary(env_value("PG_PORT"), kConflicts);
      primary.exec("BEGIN; LOCK TABLE fault_conflict IN ACCESS EXCLUSIVE MODE");
      std::this_thread::sleep_for(milliseconds(700));
      primary.exec("COMMIT");
    });
    auto rows = fetch_rows(db, "SELECT pg_sleep(1.5), COUNT(*) FROM fault_conflict", {});
    one.join();
    const bool foreign = standby_conflicts(standby, "confl_snapshot") != snapshots_before;
    if (!rows && foreign && round < 4) continue;
    ASSERT_TRUE(rows.has_value()) << rows.error().detail();
    EXPECT_NE(standby_conflicts(standby, "confl_lock"), locks_before);  // the first try was cancelled
    break;
  }
}

}  // namespace
}  // namespace tessaro::db
