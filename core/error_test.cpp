#include "core/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace tessaro::core {
namespace {

TEST(StatsError, MessagesFollowTheirTemplates) {
  // The EACCES row compares the system's own text, so it relies on Linux wording, the number 13
  // and an untranslated locale.
  const struct {
    StatsError error;
    const char* message;
  } cases[] = {
      {StatsError::config("Invalid interval: abc"), "Configuration error: Invalid interval: abc"},
      {StatsError::database("no such table: x"), "Database error: no such table: x"},
      {StatsError::io(IoError::from_errno(EACCES)), "IO error: Permission denied (os error 13)"},
      {StatsError::parse("x"), "Parse error: x"},
      {StatsError::plugin("helper", "broke"), "Plugin error: helper: broke"},
      {StatsError::plugin_timeout("helper", 15), "Plugin timeout: helper exceeded 15s"},
      {StatsError::db_schema_failure("p", "m"), "Plugin p hit DB schema error: m"},
      {StatsError::unsupported_qex_version(0), "QEX version 0 not supported"},
      {StatsError::user_not_found("bob"), "User not found: bob"},
      {StatsError::user_lookup_failed("alice", 34), "User lookup failed for alice: errno 34"},
      {StatsError::user_lookup_failed("alice", -1), "User lookup failed for alice: errno -1"},
      {StatsError::chart("c"), "Chart error: c"},
      {StatsError::migration("m"), "Migration error: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(StatsError, OnlyIoHasACause) {
  EXPECT_FALSE(StatsError::config("x").cause().has_value());
  StatsError io = IoError::from_errno(ENOENT);  // implicit conversion
  ASSERT_TRUE(io.cause().has_value());
  // kind() comes from the payload's index, so this also shows that Io is at the same position in
  // the variant and the enum.
  EXPECT_EQ(io.kind(), ErrorKind::Io);
  EXPECT_EQ(io.cause()->code, ENOENT);
}

TEST(StatsError, TheDetailOfADatabaseErrorIsItsOwnText) {
  EXPECT_EQ(StatsError::database("statement timeout after 30 s").detail(), "statement timeout after 30 s");
  EXPECT_EQ(StatsError::config("Invalid interval: abc").detail(), "Configuration error: Invalid interval: abc");
  const RunError run = RunError::over("Failed to query QEX history", StatsError::database("no such table: x"));
  EXPECT_EQ(run.message, "Failed to query QEX history");
  EXPECT_EQ(run.cause, "no such table: x");
}

TEST(StatsError, DebugNamesTheFields) {
  // The expected label is "errno", although the struct's member is errno_value.
  EXPECT_EQ(StatsError::user_lookup_failed("a", 5).debug(), "UserLookupFailed { username: \"a\", errno: 5 }");
  EXPECT_EQ(StatsError::config("x").debug(), "Config(\"x\")");
}

}  // namespace
}  // namespace tessaro::core
