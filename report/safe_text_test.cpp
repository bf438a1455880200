// Tests of outside text for terminals and for CSV/TSV fields: controls, invalid UTF-8, wide and
// combining characters, cuts.
#include "report/safe_text.h"

#include <gtest/gtest.h>

namespace tessaro::report {
namespace {

TEST(SafeText, NothingActsOnTheTerminal) {
  const struct {
    std::string in, out;
    std::size_t cells;
  } cases[] = {
      {"alice", "alice", 5},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", 18},
      {"a\tb\nc\rd\x7f", "a\\x09b\\x0ac\\x0dd\\x7f", 20},
      {"c1\xc2\x85\xc2\x9b", "c1\\x85\\x9b", 10},         // NEL and CSI as C1 characters
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd", 5},  // each invalid byte U+FFFD
      {"\xe2\x80\xae"
       "evil",
       "\\u202e"
       "evil",
       10},                                                         // right-to-left override
      {"line\xe2\x80\xa8next", "line\\u2028next", 14},              // line separator
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 4},  // two wide characters
      {"e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9", 3},              // a combining accent takes no cell
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!", 3},                // an emoji is wide
      {"caf\xc3\xa9\xe2\x80\x8d", "caf\xc3\xa9\xe2\x80\x8d", 4},    // a zero-width joiner stays
      {"a\\x1b[31m", "a\\\\x1b[31m", 10},                           // a backslash cannot forge an escape
  };
  for (const auto& c : cases) {
    const std::string shown = terminal_text(c.in);
    EXPECT_EQ(shown, c.out);
    EXPECT_EQ(display_width(shown), c.cells) << c.out;
  }
}

TEST(SafeText, AnAsciiTerminalGetsOnlyAscii) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"alice", "alice"},          {"caf\xc3\xa9", "caf\\u00e9"},
      {"\xe6\x97\xa5", "\\u65e5"}, {"\xf0\x9f\x98\x80!", "\\U0001f600!"},
      {"bad\xff", "bad\\ufffd"},   {"\x1b\\", "\\x1b\\\\"},
  };
  for (const auto& c : cases) {
    const std::string shown = terminal_text(c.in, Charset::Ascii);
    EXPECT_EQ(shown, c.out);
    for (const char ch : shown) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.out;
  }
  EXPECT_EQ(fit_cells(terminal_text("caf\xc3\xa9s", Charset::Ascii), 8, Charset::Ascii), "caf~");
}

TEST(SafeText, ACutNeverSplitsAnEscape) {
  const struct {
    std::string in;
    std::size_t cells;
    std::string out;
  } cases[] = {
      {"ab\\x1bcd", 6, "ab\xe2\x80\xa6"},       // "\x1b" does not fit before the ellipsis: it goes whole
      {"ab\\x1bcd", 7, "ab\\x1b\xe2\x80\xa6"},  // it fits whole
      {"a\\\\b\\\\c", 4, "a\\\\\xe2\x80\xa6"}, {"a\\\\b", 2, "a\xe2\x80\xa6"}, {"x\\u202ey", 5, "x\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    const std::string cut = fit_cells(c.in, c.cells);
    EXPECT_EQ(cut, c.out) << c.in << " " << c.cells;
    EXPECT_LE(display_width(cut), c.cells);
  }
}

TEST(SafeText, CutsAtCellsWithAnEllipsis) {
  const struct {
    std::string in;
    std::size_t cells;
    std::string out;
  } cases[] = {
      {"alice", 5, "alice"},
      {"alice", 4, "ali\xe2\x80\xa6"},
      {"alice", 1, "\xe2\x80\xa6"},
      {"alice", 0, ""},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4, "\xe6\x97\xa5\xe2\x80\xa6"},  // a wide character never split
      {"e\xcc\x81tait", 3, "e\xcc\x81t\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    const std::string cut = fit_cells(c.in, c.cells);
    EXPECT_EQ(cut, c.out) << c.in << " " << c.cells;
    EXPECT_LE(display_width(cut), c.cells);
  }
}

TEST(SafeText, FieldsKeepTheirRow) {
  EXPECT_EQ(field_text("a\tb\r\nc"), "a b  c");
  EXPECT_EQ(field_text("\x1b[0m\x7f\xc2\x85"), "\xef\xbf\xbd[0m\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(field_text("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(field_text("\xe6\x97\xa5 \"q\", x"), "\xe6\x97\xa5 \"q\", x");
}

}  // namespace
}  // namespace tessaro::report
