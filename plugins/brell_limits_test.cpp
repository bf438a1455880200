// Tests of the brell helper's answer parsing, the limit table and the calls at the fixed path.
#include "plugins/brell_limits.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/system_paths.h"

namespace tessaro::plugins {
namespace {

// Covers what the parser lets through: whitespace around the answer, the key "other" with nested
// values, an account with no keys, and null for a limit. The absent and error keys are checked for
// type but leave no trace in the result.
TEST(BrellLimitsAnswer, ReadsEveryAccountAndItsOptionalKeys) {
  auto r = parse_brell_limits(R"( {
    "alice": {"cpu": 400, "io": 5},
    "bob": {"cpu": 400.5, "io": null, "absent": true, "error": "no limits", "other": [1, {"x": null}]},
    "carol": {},
    "dave": {"cpu": 1, "io": 2},
    "dave": {"cpu": 3, "error": null}
  } )");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Five objects arrive under four names, because dave comes twice.
  ASSERT_EQ(r->size(), 4u);
  const auto& alice = r->at("alice");
  EXPECT_EQ(alice.cpu, 400.0);
  EXPECT_EQ(alice.io, 5.0);
  const auto& bob = r->at("bob");
  EXPECT_EQ(bob.cpu, 400.5);
  EXPECT_FALSE(bob.io.has_value());
  EXPECT_FALSE(r->at("carol").cpu.has_value());
  // An account given twice: the later object replaces the earlier one entirely.
  EXPECT_EQ(r->at("dave").cpu, 3.0);
  // The receiver clears its working limits at each opening brace. Without that, the 2 from dave's
  // first object would show here, since moving an optional double leaves its value behind.
  EXPECT_FALSE(r->at("dave").io.has_value());
}

// One bad account discards the good ones too. The column is that of the last byte read: in the
// first case "yes" fills columns 21 to 25, so the message says 25.
TEST(BrellLimitsAnswer, RejectsTheWholeAnswerOnAnyBadPart) {
  const struct {
    std::string text;
    const char* description;
  } cases[] = {
      {R"({"dave": {"absent": "yes"}})", "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {R"(["alice"])", "invalid type: array, expected an object at line 1 column 1"},
      {R"({"alice": {"cpu": 1, "cpu": 2}})", "duplicate key \"cpu\" at line 1 column 26"},
      {R"({"alice": {"cpu": "400"}})", "invalid type: string \"400\", expected a number or null at line 1 column 23"},
      {R"({"alice": {"error": 5}})", "invalid type: integer 5, expected a string or null at line 1 column 21"},
      {R"({"alice": {"absent": null}})", "invalid type: null, expected a boolean at line 1 column 25"},
      {R"({"alice": null})", "invalid type: null, expected an object at line 1 column 14"},
      {R"({"alice": {}} {})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = parse_brell_limits(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), "failed to parse brell-helper JSON: " + std::string(c.description) + ": output=" + c.text);
  }
  // The text is 257 bytes long and fails because 1 stands where an object is expected. The quoted
  // part stops at 200 bytes: the brace, the quote and 198 letters.
  const std::string long_text = "{\"" + std::string(250, 'a') + "\": 1}";
  auto l = parse_brell_limits(long_text);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().ends_with(": output=" + long_text.substr(0, 200))) << l.error();
}

// Erin stays although absent is true and an error is given, because only the two numbers decide.
// Her I/O limit becomes 0.25 x 1024 = 256, which a double holds exactly.
TEST(BrellLimitTable, KeepsAccountsWithBothLimitsScalingIo) {
  auto answer = parse_brell_limits(R"({
    "alice": {"cpu": 400, "io": 5},
    "bob": {"cpu": 400, "io": null},
    "carl": {"cpu": 400},
    "carol": {},
    "erin": {"cpu": 0.5, "io": 0.25, "absent": true, "error": "stale"}
  })");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const BrellLimitTable expected{{"alice", {400.0, 5120.0}}, {"erin", {0.5, 256.0}}};
  EXPECT_EQ(brell_limit_table(*answer), expected);
}

// Passes with or without an installed helper, since an empty list returns before any call is made.
TEST(BrellLimitsCalls, EmptyNameListStartsNoHelper) {
  auto r = fetch_brell_limits({});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(brell_limits({}).empty());
}

TEST(BrellLimitsCalls, AMissingHelperGivesAMessageAndAnEmptyTable) {
  // The path is fixed, so an installed helper would really be run and its answer could not be
  // predicted.
  if (::access(core::paths::kBrellHelper, F_OK) == 0) GTEST_SKIP() << "a brell helper is installed here";
  auto r = fetch_brell_limits({"alice"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            std::string("failed to spawn ") + core::paths::kBrellHelper + ": No such file or directory (os error 2)");
  // The same failure is silent here: a caller of brell_limits cannot tell it from accounts without
  // limits.
  EXPECT_TRUE(brell_limits({"alice"}).empty());
}

}  // namespace
}  // namespace tessaro::plugins
