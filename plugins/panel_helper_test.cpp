// Tests of the panel helper's answer parsing and its calls at the fixed helper path.
#include "plugins/panel_helper.h"

#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/system_paths.h"

namespace tessaro::plugins {
namespace {

// Tests the panel helper's answer parsers on literal texts, then its calls that reach no running
// helper. This function builds one complete account object, which the lookup tests join into
// larger answers. The parser tests pin down values, order, exact error texts and the length of
// quoted output, and one measures peak memory over a large answer. The last tests go through the
// public questions, with no ids or with the helper absent.
std::string user_json(const std::string& uid, const std::string& name, const std::string& domain = "d.example") {
  // The uid is spliced in without quotes, so a caller can pass "1.5" or a number too large for 64
  // bits and have the parser see it as a number. Name and domain go in unescaped and must already
  // be valid inside a JSON string.
  return R"({"uid": )" + uid + R"(, "username": ")" + name +
         R"(", "email": "e@x", "locale": "en", "display_name": "D", "reseller": "r", "domain": ")" + domain + R"("})";
}

TEST(PanelNameList, ReadsAnArrayOfStrings) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {R"(["alice", "bob"])", {"alice", "bob"}},
      {" \n[]\n", {}},
      {R"(["\u00e9t\u00e9", "a\"b", "a", "a"])", {"\xC3\xA9t\xC3\xA9", "a\"b", "a", "a"}},
  };
  for (const auto& c : cases) {
    auto r = parse_name_list(c.text, "admins");
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.names);
  }
}

// The second argument appears only in the error prefix and does not change how the text is read,
// so both names are tried against the same array shape.
TEST(PanelNameList, RejectsOtherShapesNamingTheQuestion) {
  const struct {
    const char* text;
    const char* what;
    const char* error;
  } cases[] = {
      {R"(["a"] x)", "admins",
       "failed to parse admins JSON: syntax error while parsing value - invalid literal; last read: '\"a\"] x'; "
       "expected end of input at line 1 column 7"},
      {R"(["a"] ["b"])", "admins",
       "failed to parse admins JSON: syntax error while parsing value - unexpected '['; expected end of input at "
       "line 1 column 7"},
      {R"({"names": ["a"]})", "reseller-users",
       "failed to parse reseller-users JSON: invalid type: object, expected an array at line 1 column 1"},
      {R"(["a", 1])", "admins",
       "failed to parse admins JSON: invalid type: integer 1, expected a string at line 1 column 7"},
      {R"(["a", null])", "reseller-users",
       "failed to parse reseller-users JSON: invalid type: null, expected a string at line 1 column 10"},
      {"null", "admins", "failed to parse admins JSON: invalid type: null, expected an array at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_name_list(c.text, c.what);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // For empty text only the start of the message is fixed, which leaves the parser's own wording
  // and position out of this test.
  auto empty = parse_name_list("", "admins");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("failed to parse admins JSON: syntax error")) << empty.error();
}

TEST(PanelUserLookup, ReadsUsersInOrder) {
  // The uids take in the largest signed 64-bit value and a negative one. The extra keys "version"
  // and "extra" must pass, since unknown keys are accepted at each level.
  const std::string text = R"({"users": [)" + user_json("9223372036854775807", "alice", "a.example") + ", " +
                           user_json("-5", "bob") + ", " +
                           // The same name twice is kept twice: the caller's lookup lets the later one win.
                           user_json("1002", "alice", "later.example") +
                           R"(], "unresolved": [{"uid": 77, "reason": "no such user", "extra": {}}], "version": 2})";
  auto r = parse_user_lookup(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(r->users.size(), 3u);
  EXPECT_EQ(r->users[0].uid, INT64_MAX);
  EXPECT_EQ(r->users[0].username, "alice");
  EXPECT_EQ(r->users[0].reseller, "r");
  EXPECT_EQ(r->users[0].domain, "a.example");
  EXPECT_EQ(r->users[1].uid, -5);
  EXPECT_EQ(r->users[2].domain, "later.example");

  // Inside one object a repeated key is not an error: the later value wins.
  auto dup = parse_user_lookup(R"({"users": [{"uid": 1, "username": "a", "email": "", "locale": "", )"
                               R"("display_name": "", "reseller": "r", "domain": "d", "uid": 2}], )"
                               R"("unresolved": [{"uid": 1, "uid": 2, "reason": "x"}]})");
  // Both "uid" values reach the same entry: only the start of an account object adds one, so 1 is
  // stored and then overwritten by 2. The repeat inside "unresolved" is accepted too, although
  // nothing from that list is stored.
  ASSERT_TRUE(dup.has_value()) << dup.error();
  EXPECT_EQ(dup->users.at(0).uid, 2);
}

TEST(PanelUserLookup, RejectsAnythingButTheExactShape) {
  const std::string good_user = user_json("1", "a");
  const struct {
    std::string text;
    const char* description;
  } cases[] = {
      {R"({"users": [{"uid": 1, "username": "a", "locale": "en", "display_name": "D", "reseller": "r", "domain": "d"}], "unresolved": []})",
       "missing key \"email\" at line 1 column 107"},
      {R"({"users": [], "unresolved": [{"uid": 1}]})", "missing key \"reason\" at line 1 column 39"},
      {R"({"users": []})", "missing key \"unresolved\" at line 1 column 13"},
      {R"({"unresolved": []})", "missing key \"users\" at line 1 column 18"},
      {R"({"users": [)" + user_json("1.5", "a") + R"(], "unresolved": []})",
       "invalid type: floating point 1.5, expected a signed 64-bit integer at line 1 column 22"},
      {R"({"users": [)" + user_json("9223372036854775808", "a") + R"(], "unresolved": []})",
       "integer 9223372036854775808 out of range for a signed 64-bit integer at line 1 column 38"},
      {R"({"users": [{"uid": 1, "username": null}], "unresolved": []})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"({"users": {}, "unresolved": []})", "invalid type: object, expected an array at line 1 column 11"},
      {R"([])", "invalid type: array, expected an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_user_lookup(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Each text here is shorter than the 200-byte quoting limit, so the message must end with the
    // whole input.
    EXPECT_EQ(r.error(), "failed to parse user-info-sys JSON: " + std::string(c.description) + ": output=" + c.text);
  }
  // The object itself is complete and valid and ends at column 31. The error comes from the second
  // value at column 33, and the accounts read before it are not returned.
  auto trailing = parse_user_lookup(R"({"users": [], "unresolved": []} [])");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().ends_with(
      R"(expected end of input at line 1 column 33: output={"users": [], "unresolved": []} [])"))
      << trailing.error();
}

TEST(PanelUserLookup, QuotesAtMost200BytesOfTheOutput) {
  // 198 ASCII bytes then a 3-byte character: byte 200 falls inside it, so the quote stops at 198.
  const std::string prefix = "[" + std::string(197, ' ');
  // The character after the spaces cannot start a JSON value, which forces the failure whose quote
  // is examined.
  const std::string text = prefix + "\xE2\x82\xAC" + std::string(50, 'x');
  auto r = parse_user_lookup(text);
  ASSERT_FALSE(r.has_value());
  const auto at = r.error().find(": output=");
  ASSERT_NE(at, std::string::npos);
  // The marker ": output=" is 9 characters long, so the rest of the message is exactly the quoted
  // part.
  EXPECT_EQ(r.error().substr(at + 9), prefix);

  // Here the failure is the missing "unresolved" key. The text is plain ASCII, so no character
  // straddles the limit and the quote is exactly 200 bytes.
  const std::string long_text = R"({"users": [)" + std::string(300, ' ') + "]}";
  auto l = parse_user_lookup(long_text);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().ends_with(": output=" + long_text.substr(0, 200))) << l.error();
}

// Peak resident memory of this process so far, in bytes.
std::size_t peak_rss() {
  // Zeroed first, so a failed call yields 0 rather than an indeterminate value.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kibibytes.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(PanelUserLookup, ALargeAnswerCostsLittleBeyondItsTextAndItsResult) {
#if defined(__SANITIZE_ADDRESS__)
  // Skipped before the large text is built, since freed blocks that stay resident would count
  // towards the peak.
  GTEST_SKIP() << "the address sanitizer keeps freed memory resident";
#endif
  constexpr int kUsers = 100000;
  std::string text;
  text.reserve(std::size_t{kUsers} * 160);  // untouched reserve is not resident; no copy while growing
  text += R"({"users": [)";
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user" + std::to_string(i);
    text += (i ? ", " : "") + user_json(std::to_string(10000 + i), name, name + ".example.com");
  }
  text += R"(], "unresolved": []})";
  // Confirms that the reserve was enough. The longest entry takes 147 bytes with its separator,
  // under the 160 set aside. A reallocation would have held two copies at once and raised the peak
  // before the measurement, hiding part of what the parse uses.
  ASSERT_LE(text.size(), std::size_t{kUsers} * 160);

  // Read once the text is complete, so its own pages are already in the starting figure. The peak
  // is a high-water mark that does not fall, so the later subtraction cannot wrap below zero.
  const std::size_t before = peak_rss();
  auto r = parse_user_lookup(text);
  // Taken before the assertions, so their own allocations do not count.
  const std::size_t growth = peak_rss() - before;
  // The message is cut to keep a failure readable.
  ASSERT_TRUE(r.has_value()) << r.error().substr(0, 300);
  ASSERT_EQ(r->users.size(), static_cast<std::size_t>(kUsers));
  EXPECT_EQ(r->users.back().domain, "user99999.example.com");
  // The result itself (200-byte records and their longer strings) is about twice the text; a
  // document tree of the answer would add several times the text on top.
  EXPECT_LT(growth, 3 * text.size()) << growth << " bytes for " << text.size() << " bytes of answer";
}

// user_info returns before it builds any arguments when the list is empty, so this passes whether
// or not a helper is installed.
TEST(PanelHelperCalls, NoIdsMeansNoHelperAndAnEmptyAnswer) {
  auto r = user_info({});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->users.empty());
}

TEST(PanelHelperCalls, AMissingHelperIsAFailureMessage) {
  // With a helper present the calls below would really start it, and their outcome would depend on
  // the machine.
  if (::access(core::paths::kPanelHelper, F_OK) == 0) GTEST_SKIP() << "a panel helper is installed here";
  const std::string spawn =
      std::string("failed to spawn ") + core::paths::kPanelHelper + ": No such file or directory (os error 2)";
  EXPECT_EQ(panel_admins().error(), spawn);
  EXPECT_EQ(reseller_users("res1").error(), spawn);
  // This question goes through call_in_parts, where one id makes a single run. The same text as
  // above shows that the spawn error comes back without a prefix on either route.
  EXPECT_EQ(user_info({5}).error(), spawn);
}

}  // namespace
}  // namespace tessaro::plugins
