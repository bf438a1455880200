// Tests of the TZif reader: both data blocks, leap-second corrections, the footer, and damaged
// files (every truncation, every bad index) turned into errors.
#include "core/tzif.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/testing/tzif_writer.h"

namespace tessaro::core {
namespace {

using test_support::tzif_file;
using test_support::TzifSpec;

// Base input for the tests here; each takes its own copy and changes only what it checks. The two
// times fit in 32 bits, so the same spec also works as a version 1 file.
TzifSpec new_york_2024() {
  TzifSpec s;
  s.times = {1710054000, 1730613600};  // 2024-03-10 07:00 UTC, 2024-11-03 06:00 UTC
  s.type_after = {1, 0};
  // The last field is a byte index into chars: 0 starts "EST" and 4 starts "EDT", just past the
  // first NUL.
  s.types = {{-18000, false, 0}, {-14400, true, 4}};
  s.chars = std::string("EST\0EDT\0", 8);
  s.footer = "EST5EDT,M3.2.0,M11.1.0";
  return s;
}

TEST(Tzif, ReadsTheSixtyFourBitBlockAndTheFooter) {
  auto spec = new_york_2024();
  spec.times.push_back(std::int64_t{1} << 40);  // beyond 32 bits: only the 64-bit block holds it
  spec.type_after.push_back(1);
  const auto data = parse_tzif(tzif_file(spec));
  // Has to be an ASSERT: dereferencing an expected that holds an error is undefined, so the test
  // must stop here.
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->times, (std::vector<std::int64_t>{1710054000, 1730613600, std::int64_t{1} << 40}));
  EXPECT_EQ(data->type_after, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(data->types, (std::vector<TzifType>{{-18000, false, "EST"}, {-14400, true, "EDT"}}));
  EXPECT_EQ(data->footer, "EST5EDT,M3.2.0,M11.1.0");
}

TEST(Tzif, VersionOneReadsSignedThirtyTwoBitTimesAndHasNoFooter) {
  auto spec = new_york_2024();
  spec.version = '\0';
  // The negative time checks sign extension. Read as unsigned, -1000000000 would become
  // 3294967296, and the ascending-order check would then reject the file.
  spec.times = {-1000000000, 1710054000};
  const auto data = parse_tzif(tzif_file(spec));
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->times, (std::vector<std::int64_t>{-1000000000, 1710054000}));
  EXPECT_EQ(data->footer, "");
}

TEST(Tzif, LeapSecondCorrectionsAreTakenOutOfTheTransitions) {
  auto spec = new_york_2024();
  spec.times = {50, 150, 250};
  spec.type_after = {1, 0, 1};
  // Each correction is a running total, not a step: 50 precedes both records and stays, 150 loses
  // 1, and 250 loses 2 rather than 1 + 2.
  spec.leaps = {{100, 1}, {200, 2}};
  const auto data = parse_tzif(tzif_file(spec));
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->times, (std::vector<std::int64_t>{50, 149, 248}));
}

TEST(Tzif, AbbreviationsEndAtTheirNulOrAtTheEndOfTheCharacters) {
  auto spec = new_york_2024();
  // Seven bytes leave "EDT" without a NUL, so the search for one finds nothing and the
  // abbreviation runs to the end of chars.
  spec.chars = std::string("EST\0EDT", 7);
  const auto data = parse_tzif(tzif_file(spec));
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->types[1].abbreviation, "EDT");
}

TEST(Tzif, AMissingOrDamagedFooterLeavesTheTableAlone) {
  const std::string file = tzif_file(new_york_2024());
  const std::string without = file.substr(0, file.size() - std::string("\nEST5EDT,M3.2.0,M11.1.0\n").size());
  // The first two tails are shorter than two bytes, the third lacks the closing newline and the
  // last doesn't start with one.
  for (const std::string& tail : {std::string(), std::string("\n"), std::string("\nEST5EDT"), std::string("x\n")}) {
    const auto data = parse_tzif(without + tail);
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(data->footer, "") << tail;
    EXPECT_EQ(data->times.size(), 2U);
  }
}

TEST(Tzif, DamagedFilesAreErrors) {
  const auto bad = [](auto change) {
    auto spec = new_york_2024();
    change(spec);
    return tzif_file(spec);
  };
  std::string other_magic = tzif_file(new_york_2024());
  other_magic[1] = 'X';
  std::string second_version = tzif_file(new_york_2024());
  // Offset 4 in the second header is its version byte, right after the magic.
  second_version[tzif_block(new_york_2024(), 4).size() + 4] = '3';
  const struct {
    std::string file;
    const char* error;
  } cases[] = {
      {"", "not a TZif file"},
      {other_magic, "not a TZif file"},
      {bad([](TzifSpec& s) { s.type_after[0] = 2; }), "local time type index out of range"},
      {bad([](TzifSpec& s) { s.types[1].abbreviation = 8; }), "abbreviation index out of range"},
      {bad([](TzifSpec& s) {
         // Equal times count as out of order, because the table must be strictly ascending.
         s.times = {5, 5};
       }),
       "transition times out of order"},
      {bad([](TzifSpec& s) {
         // With no transitions left to carry a bad index, only the type count can cause the error.
         s.types.clear();
         s.times.clear();
         s.type_after.clear();
       }),
       "no local time types"},
      {second_version, "versions of the two headers differ"},
  };
  for (const auto& c : cases) {
    const auto data = parse_tzif(c.file);
    ASSERT_FALSE(data.has_value()) << c.error;
    // Comparing the text shows that the intended check fired, not an earlier one.
    EXPECT_EQ(data.error(), c.error);
  }
}

TEST(Tzif, EveryTruncationBeforeTheFooterIsAnError) {
  for (const char version : {'\0', '2'}) {
    auto spec = new_york_2024();
    spec.version = version;
    // A leap record makes the cuts fall inside that section too.
    spec.leaps = {{100, 1}};
    const std::string file = tzif_file(spec);
    // The 2 is for the newlines around the footer.
    const std::size_t data_end = version == '\0' ? file.size() : file.size() - spec.footer.size() - 2;
    for (std::size_t n = 0; n < data_end; ++n) EXPECT_FALSE(parse_tzif(file.substr(0, n)).has_value()) << n;
    // The exact boundary parses, so the loop's limit isn't one byte short.
    EXPECT_TRUE(parse_tzif(file.substr(0, data_end)).has_value());
  }
}

TEST(Tzif, ReadsASystemZoneFile) {
  std::ifstream in("/usr/share/zoneinfo/America/New_York", std::ios::binary);
  ASSERT_TRUE(in.is_open());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The temporary string may die after this statement, since the result owns copies of its text.
  const auto data = parse_tzif(bytes.str());
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->footer, "EST5EDT,M3.2.0,M11.1.0");
  // -17762 seconds is 4 h 56 min 2 s west of Greenwich, an offset that isn't a whole number of
  // minutes.
  EXPECT_EQ(data->types.front(), (TzifType{-17762, false, "LMT"}));
  EXPECT_GT(data->times.size(), 200U);
}

}  // namespace
}  // namespace tessaro::core
