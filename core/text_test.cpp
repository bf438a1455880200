#include "core/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace tessaro::core {
namespace {

TEST(Utf8, ErrorsCarryPositionAndLength) {
  EXPECT_FALSE(utf8_error("h\xC3\xA9llo").has_value());
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto e = utf8_error(c.bytes);
    // Stops the test here, since the next line dereferences e.
    ASSERT_TRUE(e.has_value()) << c.bytes;
    EXPECT_EQ(e->text(), c.text);
  }
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  // The literal is split because a hex escape takes every hex digit that follows, and b would
  // become part of it.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("ok\xE2\x82"), "ok\xEF\xBF\xBD");
}

TEST(Utf8, PrefixCutsOnACharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  // Two bytes would end inside the two-byte character, so the whole character is dropped.
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 3), "a\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  // The tail holds U+00A0 and U+3000, of two and three bytes, while the inner space must stay.
  EXPECT_EQ(trim(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a \xE2\x80\xA8"), "  a");
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, LowerCasesUnicode) {
  EXPECT_EQ(to_lower("CPU_Faults"), "cpu_faults");
  EXPECT_EQ(to_lower("\xC3\x84RGER"), "\xC3\xA4rger");                                          // Ä
  EXPECT_EQ(to_lower("\xD0\x94\xD0\x98\xD0\xA1\xD0\x9A"), "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA");  // ДИСК
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ: final sigma
  EXPECT_EQ(to_lower("a\xFF"
                     "B"),
            "a\xFF"
            "b");
}

// Lower-casing beyond the Latin and Cyrillic blocks, from the library's Unicode tables.
TEST(Text, LowerCasesOtherScriptsAndSymbols) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xE2\x84\xA6\xE2\x84\xAA", "\xCF\x89k"},                 // ohm and kelvin signs
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},                          // Roman numeral twelve
      {"\xE2\x92\xB6", "\xE2\x93\x90"},                          // circled A
      {"\xE1\xB2\x90", "\xE1\x83\x90"},                          // Georgian Mtavruli an
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret long I
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case: unchanged
  };
  for (const auto& [upper, lower] : cases) EXPECT_EQ(to_lower(upper), lower) << upper;
}

// Capital sigma is final after a letter when no letter follows it.
TEST(Text, ChoosesFinalSigmaByItsNeighbours) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xCE\xA3", "\xCF\x83"},                                    // alone
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                    // first in a word
      {"\xCE\x9F\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x83\xCE\xBF"},    // inside a word
      {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},  // before a space
      {"\xCE\x9F\xCE\xA3_cpu", "\xCE\xBF\xCF\x82_cpu"},            // before punctuation
      {"1\xCE\xA3", "1\xCF\x83"},                                  // after a digit
      {"\xE4\xB8\xAD\xCE\xA3", "\xE4\xB8\xAD\xCF\x82"},            // after a letter of no case
      {"a\xCE\xA3\xE4\xB8\xAD", "a\xCF\x83\xE4\xB8\xAD"},          // before one
  };
  for (const auto& [upper, lower] : cases) EXPECT_EQ(to_lower(upper), lower) << upper;
}

TEST(Text, AsciiCase) {
  EXPECT_TRUE(iequals_ascii("LocalHost", "localhost"));
  EXPECT_FALSE(iequals_ascii("localhost1", "localhost"));
}

}  // namespace
}  // namespace tessaro::core
