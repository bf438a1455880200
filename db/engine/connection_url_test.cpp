// Tests of the connection's fields, the trusted socket search and masking.
#include "db/engine/connection_url.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "db/engine/testing/engine_test_support.h"

namespace tessaro::db {
namespace {

using core::DbType;
namespace fs = std::filesystem;

core::StatsConfig config_for(DbType type, std::string connect_string, std::string db_name = "stats") {
  core::StatsConfig config;
  config.db_type = type;
  config.connect_string = std::move(connect_string);
  config.db_name = std::move(db_name);
  return config;
}

TEST(ConnectionParts, TakesEveryFieldAsWritten) {
  struct Case {
    DbType type;
    const char* connect_string;
    UrlParts parts;
    const char* db_name = "stats";
  };
  const Case cases[] = {
      {DbType::Postgres, "dbhost", {"postgres", "root", "", "127.0.0.1", 5432, "stats"}},
      {DbType::Mysql, "", {"mysql", "root", "", "127.0.0.1", 3306, "stats"}},
      {DbType::Postgres, "u:pa ss@h/d", {"postgres", "u", "pa ss", "h", 5432, "d"}},
      {DbType::Mysql, "u:p@h:1234/", {"mysql", "u", "p", "h", 1234, ""}},
      {DbType::Mysql, "h:99/", {"mysql", "root", "", "h", 99, ""}},
      // "localhost" is MySQL's client's word for its socket: the program's TCP connection names the
      // address (the trusted socket is tried after a refusal); PostgreSQL takes it as it is.
      {DbType::Mysql, "u:p@LocalHost", {"mysql", "u", "p", "127.0.0.1", 3306, "stats"}},
      {DbType::Postgres, "u:p@LocalHost", {"postgres", "u", "p", "LocalHost", 5432, "stats"}},
      {DbType::Mysql, "LOCALHOST:3306/a/b", {"mysql", "root", "", "127.0.0.1", 3306, "a/b"}},
      {DbType::Mysql, "localhost.example/d", {"mysql", "root", "", "localhost.example", 3306, "d"}},
      // A database name may hold "@" and ":"; the credentials end at connect_string's last "@".
      {DbType::Mysql, "u:pw@h:1", {"mysql", "u", "pw", "h", 1, "st@ts:1@x"}, "st@ts:1@x"},
      {DbType::Mysql, "a@b:pw@h", {"mysql", "a@b", "pw", "h", 3306, "d@b"}, "d@b"},
      {DbType::Mysql, "localhost/qexstats2", {"mysql", "root", "", "127.0.0.1", 3306, "qexstats2"}},
      {DbType::Postgres, "localhost/qexstats2", {"postgres", "root", "", "localhost", 5432, "qexstats2"}},
      {DbType::Mysql, "user:p:a@ss@db.example:3307/x", {"mysql", "user", "p:a@ss", "db.example", 3307, "x"}},
      // Names that a URL would misread: a query, an escape, an at sign and a space.
      {DbType::Postgres,
       "t?%@ x:p%2Fw@127.0.0.1:6432/d?b%",
       {"postgres", "t?%@ x", "p%2Fw", "127.0.0.1", 6432, "d?b%"}},
      {DbType::Mysql, "t?%@ x:pw@h/a b", {"mysql", "t?%@ x", "pw", "h", 3306, "a b"}},
      {DbType::Mysql, "u@h/d", {"mysql", "u", "", "h", 3306, "d"}},
      {DbType::Mysql, "[::1]:3307/d", {"mysql", "root", "", "::1", 3307, "d"}},  // an IPv6 address goes bare
      {DbType::Postgres, "u@[fe80::1]/d", {"postgres", "u", "", "fe80::1", 5432, "d"}},
  };
  for (const auto& c : cases) {
    const auto parts = connection_parts(config_for(c.type, c.connect_string, c.db_name));
    ASSERT_TRUE(parts.has_value()) << c.connect_string << ": " << parts.error();
    EXPECT_EQ(std::tie(parts->scheme, parts->user, parts->password, parts->host, parts->port, parts->database),
              std::tie(c.parts.scheme, c.parts.user, c.parts.password, c.parts.host, c.parts.port, c.parts.database))
        << c.connect_string;
  }
  for (const char* bad : {"h:abc/d", "u:secret@:5/d", "h:70000/d"}) {
    const auto parts = connection_parts(config_for(DbType::Postgres, bad));
    ASSERT_FALSE(parts.has_value()) << bad;
    EXPECT_EQ(parts.error().find("secret"), std::string::npos);
  }
}

TEST(MaskCredentials, ReplacesUrlPasswords) {
  const std::pair<const char*, const char*> cases[] = {
      {"mysql://u:pw@h/d", "mysql://u:***@h/d"},
      {"connect postgres://u:pw@h:5432/d: refused", "connect postgres://u:***@h:5432/d: refused"},
      {"postgresql://u:p@h", "postgresql://u:***@h"},
      {"mysql://u:@h", "mysql://u:***@h"},
      {"mysql://u:p:q@h", "mysql://u:***@h"},
      {"mysql://u:p@x@h", "mysql://u:***@x@h"},
      {"a mysql://x:1@h and mysql://y:2@g", "a mysql://x:***@h and mysql://y:***@g"},
      {"postgres://a:b@h postgresql://c:d@h", "postgres://a:***@h postgresql://c:***@h"},
      {"mysql://nocolon@h mysql://u:p@h", "mysql://nocolon@h mysql://u:***@h"},
      {"mysql://u@h/d", "mysql://u@h/d"},
      {"mysql://h:3306/d", "mysql://h:3306/d"},
      {"mysql://user:pw", "mysql://user:pw"},
      {"MYSQL://u:p@h", "MYSQL://u:p@h"},
      // A user may hold "@" (found by fuzzing: the password was left in clear).
      {"mysql://a@b:p%40w@h/d", "mysql://a@b:***@h/d"},
      {"postgres://a@b@c:pw@h:5432/d", "postgres://a@b@c:***@h:5432/d"},
      // Without a password, the port and a client message's "@" are not credentials.
      {"mysql://root@h:3306/d: Access denied for user 'root'@'h'",
       "mysql://root@h:3306/d: Access denied for user 'root'@'h'"},
      {"mysql://root@h:3306/a@b", "mysql://root@h:3306/a@b"},
      {"no url here", "no url here"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_credentials(in), out) << in;
}

TEST(MaskCredentials, IsStableWhenAppliedTwice) {
  const std::string once = mask_credentials("x mysql://u:p@h y postgres://v:q@g");
  EXPECT_EQ(mask_credentials(once), once);
}

// Sockets and directories for the trusted-socket search, all inside one private directory owned
// by root with mode 0755.
class TrustedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::is_root()) GTEST_SKIP() << "needs root to give files other owners";
    fs::permissions(dir_.path(), fs::perms(0755));
    good_dir_ = make_dir("good", 0755);
    good_ = good_dir_ / "mysql.sock";
    testing::make_socket_file(good_);
  }

  fs::path make_dir(const std::string& name, unsigned mode, uid_t owner = 0) {
    fs::path p = dir_ / name;
    fs::create_directory(p);
    chmod(p.c_str(), mode);
    if (chown(p.c_str(), owner, 0) != 0) ADD_FAILURE() << "chown failed";
    return p;
  }

  testing::TempDir dir_;
  fs::path good_dir_;
  fs::path good_;
};

TEST_F(TrustedSocketTest, TakesTheFirstAcceptableCandidate) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool accepted;
  };
  const Case cases[] = {
      {"root socket",
       [&] {
         auto p = make_dir("a", 0755) / "s";
         testing::make_socket_file(p);
         return p;
       },
       true},
      {"missing", [&] { return dir_ / "nothing"; }, false},
      {"regular file",
       [&] {
         auto p = make_dir("b", 0755) / "s";
         testing::write_sqlite(p, "");
         return p;
       },
       false},
      {"symlink to socket",
       [&] {
         auto p = make_dir("c", 0755) / "s";
         fs::create_symlink(good_, p);
         return p;
       },
       false},
      {"socket of another user",
       [&] {
         auto p = make_dir("d", 0755) / "s";
         testing::make_socket_file(p);
         if (chown(p.c_str(), testing::kNobody, testing::kNobody) != 0) ADD_FAILURE();
         return p;
       },
       false},
      {"world-writable dir",
       [&] {
         auto p = make_dir("e", 0757) / "s";
         testing::make_socket_file(p);
         return p;
       },
       false},
      {"group-writable dir",
       [&] {
         auto p = make_dir("f", 0775) / "s";
         testing::make_socket_file(p);
         return p;
       },
       false},
      {"dir of another user",
       [&] {
         auto p = make_dir("g", 0755, testing::kNobody) / "s";
         testing::make_socket_file(p);
         return p;
       },
       false},
      {"dir reached through a symlink",
       [&] {
         make_dir("h", 0755);
         fs::create_directory_symlink(dir_ / "h", dir_ / "h-link");
         testing::make_socket_file(dir_ / "h" / "s");
         return dir_ / "h-link" / "s";
       },
       true},
      {"sticky world-writable dir",
       [&] {
         auto p = make_dir("i", 01777) / "s";
         testing::make_socket_file(p);
         return p;
       },
       false},
  };
  for (const auto& c : cases) {
    const std::string candidate = c.make().string();
    const std::string second = good_.string();
    const std::string_view candidates[] = {candidate, second};
    auto found = trusted_mysql_socket(candidates);
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(*found, c.accepted ? candidate : second) << c.name;
  }
}

TEST_F(TrustedSocketTest, SocketOfTheMysqlAccountIsTrusted) {
  passwd* mysql = getpwnam("mysql");
  if (mysql == nullptr) GTEST_SKIP() << "no mysql account here";
  auto p = make_dir("m", 0755, mysql->pw_uid) / "s";
  testing::make_socket_file(p);
  ASSERT_EQ(chown(p.c_str(), mysql->pw_uid, 0), 0);
  const std::string candidate = p.string();
  const std::string_view candidates[] = {candidate};
  EXPECT_EQ(trusted_mysql_socket(candidates), candidate);
}

TEST_F(TrustedSocketTest, NothingWhenNoCandidatePasses) {
  const std::string missing = (dir_ / "none").string();
  const std::string_view candidates[] = {missing, missing};
  EXPECT_EQ(trusted_mysql_socket(candidates), std::nullopt);
  EXPECT_EQ(trusted_mysql_socket({}), std::nullopt);
}

TEST_F(TrustedSocketTest, LocalMysqlSocketOnlyForALocalhostMysqlHost) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost/qexstats2", true},
      {"LocalHost:3306/db", true},
      {"u:p@LOCALHOST/db", true},
      {"u:p@localhost", true},
      {"a@b@localhost:1/x", true},
      {"localhost:/db", true},
      {"127.0.0.1/db", false},
      {"u:p@127.0.0.1:3306/db", false},
      {"localhost", false},
      {":3306/db", false},
      {"u:p@:3306", false},
      {"u:p@db.example/localhost", false},
      {"localhost.example/db", false},
      {"", false},
  };
  const std::string socket = good_.string();
  const std::string_view candidates[] = {socket};
  for (const auto& [connect_string, expected] : cases) {
    auto found = local_mysql_socket(config_for(DbType::Mysql, connect_string), candidates);
    EXPECT_EQ(found.has_value(), expected) << connect_string;
    if (found) { EXPECT_EQ(*found, socket); }
  }
  for (DbType other : {DbType::Postgres, DbType::Sqlite}) {
    EXPECT_EQ(local_mysql_socket(config_for(other, "localhost/qexstats2"), candidates), std::nullopt);
  }
}

}  // namespace
}  // namespace tessaro::db
