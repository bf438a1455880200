#include "core/text.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(e.has_value()) << c.bytes;
    EXPECT_EQ(e->text(), c.text);
  }
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("ok\xE2\x82"), "ok\xEF\xBF\xBD");
}

TEST(Utf8, PrefixCutsOnACharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 3), "a\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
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

TEST(Text, AsciiCase) {
  EXPECT_TRUE(iequals_ascii("LocalHost", "localhost"));
  EXPECT_FALSE(iequals_ascii("localhost1", "localhost"));
}

}  // namespace
}  // namespace tessaro::core
