// Tests of the live view's frames: the table's parts placed on screens of several sizes, scrolled,
// marked and cut to the width, written so that the screen never scrolls.
#include "cli/watch_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro::cli {
namespace {

const ScreenStrings kScreen{.enter = "",
                            .leave = "",
                            .home = "<H>",
                            .clear_line = "<K>",
                            .clear_below = "<J>",
                            .sync_begin = "<S>",
                            .sync_end = "</S>"};

// A window line, two header lines, three records and a count.
TableText table() {
  TableText t;
  const std::string window = "Window 10:00 to 10:10\n";
  const std::string head = "GROUP\nID  avg\n";
  const std::string records = "1003  \x1b[31m9\x1b[0m\n1001  5\n1002  1\n";
  t.text = window + head + records + "3 accounts\n";
  t.sections = {window.size(), window.size() + head.size(), window.size() + head.size() + records.size()};
  t.ids = {1003, 1001, 1002};
  t.records = 3;
  t.index_lines();
  return t;
}

TEST(Frame, EveryLineOverwrittenInOneWrite) {
  FrameParts parts;
  parts.header = {"data 5 s old"};
  parts.selected = 1;
  parts.marks = {' ', '^', 'v'};
  // Ten rows: every line, then the rest of the screen cleared.
  EXPECT_EQ(frame_text(table(), parts, kScreen, {40, 10}),
            "<S><H>Window 10:00 to 10:10<K>\r\ndata 5 s old<K>\r\n  GROUP<K>\r\n  ID  avg<K>\r\n"
            "  1003  \x1b[31m9\x1b[0m<K>\r\n>^1001  5<K>\r\n v1002  1<K>\r\n  3 accounts<K>\r\n<J></S>");
  // Six rows, scrolled by one: the fixed lines stay, no line feed after the last row.
  parts.scroll = 1;
  EXPECT_EQ(frame_text(table(), parts, kScreen, {40, 6}),
            "<S><H>Window 10:00 to 10:10<K>\r\ndata 5 s old<K>\r\n  GROUP<K>\r\n  ID  avg<K>\r\n"
            ">^1001  5<K>\r\n v1002  1<K></S>");
}

TEST(Frame, LinesCutToTheWidth) {
  FrameParts parts;
  // Eight columns: a line that fills them is not cleared (the cursor stays on its last cell).
  const std::string text = frame_text(table(), parts, kScreen, {8, 8});
  EXPECT_NE(text.find("<H>Window 1\r\n  GROUP<K>"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n  1003  \x1b[31m\x1b[0m\r\n"), std::string::npos) << "a colour cut is ended";
  EXPECT_NE(frame_text(table(), parts, kScreen, {9, 8}).find("\r\n  1003  \x1b[31m9\x1b[0m\r\n"), std::string::npos);
  EXPECT_EQ(clipped("ab\x1b[1mcd\x1b[0mef", 3), "ab\x1b[1mc\x1b[0m");
  EXPECT_EQ(clipped("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5") << "a wide character takes two cells";
  EXPECT_EQ(clipped("e\xcc\x81tude", 2), "e\xcc\x81t") << "a combining mark takes none";
}

TEST(Frame, TheHelpInPlaceOfTheRecordsAndRoomForThem) {
  FrameParts parts;
  parts.help = {"Keys:", "  q quit"};
  const std::string text = frame_text(table(), parts, kScreen, {40, 24});
  EXPECT_NE(text.find("  ID  avg<K>\r\nKeys:<K>\r\n  q quit<K>\r\n<J>"), std::string::npos) << text;
  EXPECT_EQ(text.find("1003"), std::string::npos);
  FrameParts plain;
  plain.header = {"a", "b"};
  EXPECT_EQ(body_rows(table(), plain, 24), 24u - 5u);
  EXPECT_EQ(body_rows(table(), plain, 3), 0u);
  EXPECT_EQ(plain_frame_line("2024-03-01 10:00:05 +00:00"), "--- 2024-03-01 10:00:05 +00:00 ---\n");
}

}  // namespace
}  // namespace tessaro::cli
