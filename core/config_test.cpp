// Tests of the configuration file: line syntax, value rules, messages and the file fallback.
#include "core/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/testing/test_support.h"

namespace tessaro::core {
namespace {

namespace fs = std::filesystem;

TEST(ConfigText, DefaultsMatchTheDocumentedValues) {
  const StatsConfig c = default_config();
  EXPECT_EQ(c.connect_string, "localhost/qexstats2");
  EXPECT_EQ(c.db_name, "qexstats2");
  EXPECT_EQ(c.sqlite_db_path, "/var/qex/qexstats2.db");
  EXPECT_EQ(c.server_id, "localhost");
  EXPECT_EQ(c.plugins, "/usr/share/qex-stats/plugins");
  EXPECT_EQ(c.mode, "v1");
  EXPECT_EQ(c.brell_mode, "none");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.env, "production");
  EXPECT_EQ(c.db_timeout, 60u);
  EXPECT_EQ(c.timeout, 5u);
  EXPECT_EQ(c.interval, 5u);
  EXPECT_EQ(c.aggregation_period, 60u);
  EXPECT_EQ(c.period_between_incidents, 300);
  EXPECT_EQ(c.max_snapshots_per_incident, 10);
  EXPECT_EQ(c.snapshots_per_minute, 2);
  EXPECT_EQ(c.keep_history_days, 30u);
  EXPECT_EQ(c.report_threads, 0u);
  EXPECT_EQ(c.report_lock_timeout, 10u);
  EXPECT_EQ(c.report_statement_timeout, 30u);
  EXPECT_EQ(c.compresslevel, 1);
  EXPECT_FALSE(c.collect_usernames);
  EXPECT_TRUE(c.normalized_user_cpu);
  EXPECT_FALSE(c.use_big_uids);
  EXPECT_TRUE(c.hide_qex_more_than_maxuid);
  EXPECT_FALSE(c.disable_mysql_snapshots);
  EXPECT_FALSE(c.disable_snapshots);
  EXPECT_EQ(c.db_type, DbType::Sqlite);
  EXPECT_FALSE(c.litespeed.has_value());
}

// Each text must give the defaults with exactly the listed changes.
TEST(ConfigText, ValidTextsGiveTheExpectedRecord) {
  const std::string long_id = std::string(299, 'x') + "\xC3\xA9";
  const std::string id_300 = std::string(254, 'a') + "\xC3\xA9" + std::string(45, 'b');
  const struct {
    std::string text;
    std::function<void(StatsConfig&)> change;
  } cases[] = {
      {"", [](StatsConfig&) {}},
      {"# comment\n; other\n[section]\n\n   \t\n", [](StatsConfig&) {}},
      {"[main]\ninterval=7\n", [](StatsConfig& c) { c.interval = 7; }},
      {"  \tinterval  =  +10  \t\r\n", [](StatsConfig& c) { c.interval = 10; }},
      {"interval=007", [](StatsConfig& c) { c.interval = 7; }},
      {"no equals sign here\ninterval\n", [](StatsConfig&) {}},
      {"\xC2\xA0interval\xE3\x80\x80=\xE2\x80\x83"
       "9\xC2\x85",
       [](StatsConfig& c) { c.interval = 9; }},
      {"connect_string=mysql://u:p=w@h/db?x=1", [](StatsConfig& c) { c.connect_string = "mysql://u:p=w@h/db?x=1"; }},
      {"connect_string=", [](StatsConfig& c) { c.connect_string = ""; }},
      {"db_name = \"stats\" # quoted", [](StatsConfig& c) { c.db_name = "\"stats\" # quoted"; }},
      {"sqlite_db_path=", [](StatsConfig&) {}},
      {"db_path=", [](StatsConfig&) {}},
      {"db_path=/tmp/a.db", [](StatsConfig& c) { c.sqlite_db_path = "/tmp/a.db"; }},
      {"sqlite_db_path=/tmp/a.db\nsqlite_db_path=", [](StatsConfig& c) { c.sqlite_db_path = "/tmp/a.db"; }},
      {"plugins=", [](StatsConfig& c) { c.plugins = ""; }},
      {"mode=v2\nenv=dev\nbrell_mode=full",
       [](StatsConfig& c) {
         c.mode = "v2";
         c.env = "dev";
         c.brell_mode = "full";
       }},
      {"server_id=" + long_id, [&](StatsConfig& c) { c.server_id = std::string(255, 'x'); }},
      {"server_id=" + id_300, [&](StatsConfig& c) { c.server_id = id_300.substr(0, 256); }},
      {"server_id=", [](StatsConfig& c) { c.server_id = ""; }},
      {"log_level=DEBUG", [](StatsConfig& c) { c.log_level = "debug"; }},
      {"logging=Warn", [](StatsConfig& c) { c.log_level = "warn"; }},
      {"log_level=trace\nlog_level=verbose", [](StatsConfig& c) { c.log_level = "trace"; }},
      {"db_type=MySQL", [](StatsConfig& c) { c.db_type = DbType::Mysql; }},
      {"db_type=POSTGRESQL", [](StatsConfig& c) { c.db_type = DbType::Postgres; }},
      {"db_type=Postgres", [](StatsConfig& c) { c.db_type = DbType::Postgres; }},
      {"db_type=mysql\ndb_type=SQLite", [](StatsConfig&) {}},
      {"timeout=18446744073709551615", [](StatsConfig& c) { c.timeout = 18446744073709551615u; }},
      {"db_timeout=0", [](StatsConfig& c) { c.db_timeout = 0; }},
      {"aggregation_period=+1", [](StatsConfig& c) { c.aggregation_period = 1; }},
      {"keep_history_days=4294967295", [](StatsConfig& c) { c.keep_history_days = 4294967295u; }},
      {"report_threads=1", [](StatsConfig& c) { c.report_threads = 1; }},
      {"report_lock_timeout=0", [](StatsConfig& c) { c.report_lock_timeout = 0; }},
      {"report_statement_timeout = 120", [](StatsConfig& c) { c.report_statement_timeout = 120; }},
      {"report_threads = +8", [](StatsConfig& c) { c.report_threads = 8; }},
      {"compresslevel=0", [](StatsConfig& c) { c.compresslevel = 1; }},
      {"compresslevel=12", [](StatsConfig& c) { c.compresslevel = 9; }},
      {"compresslevel=-7", [](StatsConfig& c) { c.compresslevel = 1; }},
      {"compresslevel=+5", [](StatsConfig& c) { c.compresslevel = 5; }},
      {"compresslevel=2147483647", [](StatsConfig& c) { c.compresslevel = 9; }},
      {"snapshots_per_minute=0", [](StatsConfig& c) { c.snapshots_per_minute = 1; }},
      {"snapshots_per_minute=-4", [](StatsConfig& c) { c.snapshots_per_minute = 1; }},
      {"snapshots_per_minute=9223372036854775807",
       [](StatsConfig& c) { c.snapshots_per_minute = 9223372036854775807; }},
      {"period_between_incidents=-9223372036854775808",
       [](StatsConfig& c) { c.period_between_incidents = std::numeric_limits<std::int64_t>::min(); }},
      {"max_snapshots_per_incident=-3", [](StatsConfig& c) { c.max_snapshots_per_incident = -3; }},
      {"use_big_uids=yEs", [](StatsConfig& c) { c.use_big_uids = true; }},
      {"use_big_uids=on", [](StatsConfig&) {}},
      {"use_big_uids=ye\xC5\xBF", [](StatsConfig& c) { c.use_big_uids = true; }},  // long s upper-cases to S
      {"hide_qex_more_than_maxuid=o\xEF\xAC\x80",
       [](StatsConfig& c) { c.hide_qex_more_than_maxuid = false; }},  // ff ligature
      {"collect_usernames=y\ndisable_snapshots=TRUE\ndisable_mysql_snapshots=1",
       [](StatsConfig& c) { c.collect_usernames = c.disable_snapshots = c.disable_mysql_snapshots = true; }},
      {"use_big_uids=", [](StatsConfig&) {}},
      {"normalized_user_cpu=off", [](StatsConfig&) {}},
      {"normalized_user_cpu=F", [](StatsConfig&) {}},
      {"normalized_user_cpu=", [](StatsConfig&) {}},
      {"normalized_user_cpu=No", [](StatsConfig& c) { c.normalized_user_cpu = false; }},
      {"normalized_user_cpu=0", [](StatsConfig& c) { c.normalized_user_cpu = false; }},
      {"hide_qex_more_than_maxuid=off", [](StatsConfig& c) { c.hide_qex_more_than_maxuid = false; }},
      {"hide_qex_more_than_maxuid=f", [](StatsConfig& c) { c.hide_qex_more_than_maxuid = false; }},
      {"hide_qex_more_than_maxuid=", [](StatsConfig&) {}},
      {"hide_qex_more_than_maxuid=nope", [](StatsConfig&) {}},
      {"litespeed=ON", [](StatsConfig& c) { c.litespeed = true; }},
      {"litespeed=0", [](StatsConfig& c) { c.litespeed = false; }},
      {"litespeed=Off", [](StatsConfig& c) { c.litespeed = false; }},
      {"litespeed=on\nlitespeed=maybe", [](StatsConfig&) {}},
      {"Interval=0\nINTERVAL=abc\nunknown_key=1", [](StatsConfig&) {}},
      {"interval=3\ninterval=4", [](StatsConfig& c) { c.interval = 4; }},
      {"  # interval=0\n; timeout=0", [](StatsConfig&) {}},
      {"server_id = a#b = c", [](StatsConfig& c) { c.server_id = "a#b = c"; }},
  };
  for (const auto& c : cases) {
    StatsConfig expected = default_config();
    c.change(expected);
    auto got = parse_config_text(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << " -> " << got.error().message();
    EXPECT_EQ(*got, expected) << c.text;
  }
}

TEST(ConfigText, InvalidTextsFailWithTheFixedMessage) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"interval=10 # ten", "Configuration error: Invalid interval: 10 # ten"},
      {"interval=", "Configuration error: Invalid interval: "},
      {"interval=+", "Configuration error: Invalid interval: +"},
      {"interval=-1", "Configuration error: Invalid interval: -1"},
      {"interval=1.5", "Configuration error: Invalid interval: 1.5"},
      {"interval=0x10", "Configuration error: Invalid interval: 0x10"},
      {"interval=++1", "Configuration error: Invalid interval: ++1"},
      {"timeout=-3", "Configuration error: Invalid timeout: -3"},
      {"db_timeout=18446744073709551616", "Configuration error: Invalid db_timeout: 18446744073709551616"},
      {"aggregation_period=x", "Configuration error: Invalid aggregation_period: x"},
      {"keep_history_days=4294967296", "Configuration error: Invalid keep_history_days: 4294967296"},
      {"report_threads=two", "Configuration error: Invalid report_threads: two"},
      {"report_threads=-1", "Configuration error: Invalid report_threads: -1"},
      {"report_statement_timeout=30s", "Configuration error: Invalid report_statement_timeout: 30s"},
      {"compresslevel=3000000000", "Configuration error: Invalid compresslevel: 3000000000"},
      {"compresslevel=-", "Configuration error: Invalid compresslevel: -"},
      {"snapshots_per_minute=9223372036854775808",
       "Configuration error: Invalid snapshots_per_minute: 9223372036854775808"},
      {"period_between_incidents=+-1", "Configuration error: Invalid period_between_incidents: +-1"},
      {"max_snapshots_per_incident= 1 2 ", "Configuration error: Invalid max_snapshots_per_incident: 1 2"},
      {"db_type=Oracle", "Configuration error: Unknown db_type: Oracle"},
      {"db_type=", "Configuration error: Unknown db_type: "},
      {"interval=0", "Configuration error: interval must be > 0 (got 0)"},
      {"timeout=0\ninterval=0", "Configuration error: interval must be > 0 (got 0)"},
      {"timeout=0\naggregation_period=0", "Configuration error: timeout must be > 0 (got 0)"},
      {"aggregation_period=00", "Configuration error: aggregation_period must be > 0 (got 0)"},
      {"interval=0\ninterval=5", ""},
      {"interval=abc\ninterval=5", "Configuration error: Invalid interval: abc"},
      {"timeout=x\ninterval=y", "Configuration error: Invalid timeout: x"},
  };
  for (const auto& c : cases) {
    auto got = parse_config_text(c.text);
    if (*c.message == '\0') {
      EXPECT_TRUE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), ErrorKind::Config) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
    EXPECT_FALSE(got.error().cause().has_value());
  }
}

using test_support::DiagCapture;

TEST(ConfigText, UnknownLogLevelWarnsAndKeepsThePreviousLevel) {
  // Created before the parse so that the warning given during it is recorded.
  DiagCapture capture;
  auto got = parse_config_text("log_level=Error\nlogging = Loud ");
  ASSERT_TRUE(got.has_value());
  // The first line sets "error" in lower case, and the refused second line must leave it there
  // instead of going back to "info".
  EXPECT_EQ(got->log_level, "error");
  // Exactly one record: the accepted mixed-case "Error" must not warn. The text below quotes the
  // value with its blanks trimmed but its case kept.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, DiagLevel::Warn);
  EXPECT_EQ(capture.records()[0].text, "Unknown log_level 'Loud', using default 'info'");
}

// The unprivileged child must reach the files.
class TempDir : public test_support::TempDir {
 public:
  // Has the same name as its base and hides it in this namespace, so the tests here all get these
  // settings.
  TempDir() : test_support::TempDir("tessaro-config", 0644, true) {}
};

// Summarises a load result as one line so a child process can hand it back through a pipe.
std::string summary(const Result<StatsConfig>& r) {
  // A success shows only the interval, so each test file is given its own number, and the number
  // tells which file was loaded.
  if (!r) return "error " + r.error().message();
  return "ok interval=" + std::to_string(r->interval);
}

TEST(ConfigFile, MissingPairGivesDefaultsAndWarns) {
  TempDir dir;
  // The absence of both files is not an error, so the warning is the one sign of it and has to be
  // captured.
  DiagCapture capture;
  const fs::path primary = dir.path() / "qexstats2";
  auto got = load_config_from(primary, dir.path() / "qexstats2.readonly");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, default_config());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, DiagLevel::Warn);
  // Only the primary path is named, although the readonly one was looked for as well.
  EXPECT_EQ(capture.records()[0].text, "Config file not found at " + primary.string() + ", using defaults");
}

TEST(ConfigFile, ReadingRulesWithoutPermissionProblems) {
  TempDir dir;
  // 22 stands for the fallback and 11 for the primary, so the expected lines below show which of
  // the two was read.
  const fs::path readonly = dir.write("ro", "interval=22\n");
  const fs::path good = dir.write("good", "interval=11\n");
  // The byte FF never occurs in UTF-8. The valid interval line before it shows that the whole text
  // is checked before any of it is parsed.
  const fs::path bad_utf8 = dir.write("bad", "interval=11\nserver_id=\xFF\n");
  const fs::path bad_value = dir.write("badvalue", "interval=zz\n");
  const fs::path missing = dir.path() / "missing";
  fs::create_directory(dir.path() / "adir");
  fs::create_symlink(good, dir.path() / "link");
  // The link exists but its target does not. It has to count as a missing primary, so the readonly
  // file is read instead of an error being returned.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // In the failing cases with a bad primary the readonly file is good, so an error proves that
  // there was no fallback. The two rows with a missing primary and a bad readonly file show that
  // the second file is held to the same rules.
  const struct {
    fs::path primary;
    fs::path readonly;
    const char* expected;
  } cases[] = {
      {good, readonly, "ok interval=11"},
      {dir.path() / "link", readonly, "ok interval=11"},
      {missing, readonly, "ok interval=22"},
      {dir.path() / "dangling", readonly, "ok interval=22"},
      {bad_utf8, readonly, "error IO error: stream did not contain valid UTF-8"},
      {dir.path() / "adir", readonly, "error IO error: Is a directory (os error 21)"},
      {missing, bad_utf8, "error IO error: stream did not contain valid UTF-8"},
      {missing, dir.path() / "adir", "error IO error: Is a directory (os error 21)"},
      {bad_value, readonly, "error Configuration error: Invalid interval: zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(load_config_from(c.primary, c.readonly)), c.expected) << c.primary;

  // The summary compares text alone, so one load is repeated to check the structured error: its
  // kind, and the system code 21 (EISDIR on Linux) kept in the cause.
  auto io = load_config_from(dir.path() / "adir", readonly);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
  ASSERT_TRUE(io.error().cause().has_value());
  EXPECT_EQ(io.error().cause()->code, 21);
}

// Files that are not regular, or larger than the limit, are refused without waiting or reading
// them whole. The load runs in a child under an alarm, so a hang fails the case instead of the run.
TEST(ConfigFile, OnlyRegularFilesWithinTheLimitAreRead) {
  TempDir dir;
  // Small enough to build files of exactly the limit and one byte more; the default limit is
  // tested separately at the end.
  constexpr std::size_t kLimit = 64;
  const fs::path good = dir.write("good", "interval=11\n");
  // "interval=12" and its newline take 12 bytes, and 64 - 12 = 52 signs fill the file to exactly
  // 64. They form a comment line, so the padding does not change the parsed record.
  const fs::path at_limit = dir.write("at", "interval=12\n" + std::string(kLimit - 12, '#'));
  // The same 12 bytes with 53 signs make 65, the smallest size that must be refused.
  const fs::path over_limit = dir.write("over", "interval=13\n" + std::string(kLimit - 11, '#'));
  const fs::path fifo = dir.path() / "fifo";
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait here
  // until the alarm.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Reading this device never reaches an end, so it must be refused by type and not by content.
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  // This one ends at once and would parse as an empty file with default values; the expected error
  // shows that the type check comes first.
  fs::create_symlink("/dev/null", dir.path() / "null");
  const fs::path missing = dir.path() / "missing";
  const struct {
    fs::path primary;
    fs::path readonly;
    const char* expected;
  } cases[] = {
      {at_limit, good, "ok interval=12"},
      {over_limit, good, "error IO error: file is larger than 64 bytes"},
      {fifo, good, "error IO error: not a regular file"},
      {dir.path() / "zero", good, "error IO error: not a regular file"},
      {dir.path() / "null", good, "error IO error: not a regular file"},
      {missing, fifo, "error IO error: not a regular file"},
      {missing, over_limit, "error IO error: file is larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    // Each case gets its own child, so an alarm that goes off ends that child alone and the
    // remaining cases still run.
    const std::string got = test_support::in_child([&] {
      ::alarm(5);
      return summary(load_config_from(c.primary, c.readonly, kLimit));
    });
    EXPECT_EQ(got, c.expected) << c.primary << " " << c.readonly;
  }
  // The default limit is 1 MiB.
  const fs::path mib = dir.write("mib", "interval=14\n" + std::string((1 << 20) - 12, '#'));
  EXPECT_EQ(summary(load_config_from(mib, good)), "ok interval=14");
  // One more byte crosses the limit. The stream is a temporary that closes at the end of this
  // statement, so the byte is in the file before the next load.
  std::ofstream(mib, std::ios::app) << '#';
  EXPECT_EQ(summary(load_config_from(mib, good)), "error IO error: file is larger than 1048576 bytes");
}

// Runs the load as an ordinary user, since root reads any file regardless of its mode.
std::string load_as_unprivileged(const fs::path& primary, const fs::path& readonly) {
  // A run that is not root is already bound by file modes and can load directly. Root needs a
  // child, because giving up the user id cannot be undone in the test process.
  if (::geteuid() != 0) return summary(load_config_from(primary, readonly));
  return test_support::in_child([&] {
    // Returned unchanged if either id change fails, so the comparison fails visibly instead of
    // loading as root.
    std::string out = "setuid failed";
    ::alarm(5);  // a read that waits ends the child instead of the test run
    // The group has to change first: once the user id is no longer root, the process may not
    // switch its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) out = summary(load_config_from(primary, readonly));
    return out;
  });
}

TEST(ConfigFile, PermissionDeniedFallsBackToTheReadonlyFile) {
  TempDir dir;
  // Mode 0000 denies the open to an ordinary user, while the file can still be seen to exist, so
  // the load takes the permission branch and not the missing-file one.
  const fs::path locked = dir.write("locked", "interval=11\n", 0000);
  const fs::path locked_ro = dir.write("locked.ro", "interval=33\n", 0000);
  const fs::path readonly = dir.write("ro", "interval=22\n");
  // Readable, but C0 80 is an overlong form that UTF-8 forbids, so this fallback fails on its
  // content and not on its mode.
  const fs::path bad_ro = dir.write("bad.ro", "\xC0\x80", 0644);
  const fs::path fifo_ro = dir.path() / "fifo.ro";
  // A fallback that is not a regular file must be refused without waiting, just like a primary.
  ASSERT_EQ(::mkfifo(fifo_ro.c_str(), 0644), 0);
  const fs::path missing = dir.path() / "missing";
  // With a locked primary, four different fallback failures all give the primary's "Permission
  // denied", never their own text. In the last row there is no primary, so the error comes from
  // the readonly file itself. Code 13 is EACCES on Linux.
  const struct {
    fs::path primary;
    fs::path readonly;
    const char* expected;
  } cases[] = {
      {locked, readonly, "ok interval=22"},
      {locked, locked_ro, "error IO error: Permission denied (os error 13)"},
      {locked, missing, "error IO error: Permission denied (os error 13)"},
      {locked, bad_ro, "error IO error: Permission denied (os error 13)"},
      {locked, fifo_ro, "error IO error: Permission denied (os error 13)"},
      {missing, locked_ro, "error IO error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load_as_unprivileged(c.primary, c.readonly), c.expected) << c.primary << " " << c.readonly;
}

}  // namespace
}  // namespace tessaro::core
