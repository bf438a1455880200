// Tests of what a live view writes to a terminal, read from real terminfo descriptions: the
// system's, and one compiled here with synchronized output.
#include "cli/terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessaro::cli {
namespace {

TEST(TerminalStrings, FromTheSystemsDescriptions) {
  auto xterm = Terminfo::load("xterm-256color", -1);
  ASSERT_TRUE(xterm.has_value()) << xterm.error();
  const auto s = screen_strings(*xterm);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->home, "\x1b[H");
  EXPECT_EQ(s->clear_line, "\x1b[K");
  EXPECT_EQ(s->clear_below, "\x1b[J");
  EXPECT_TRUE(s->enter.starts_with("\x1b[?1049h")) << "the alternate screen first";
  EXPECT_NE(s->enter.find("\x1b[?1h\x1b="), std::string::npos) << "keypad keys";
  EXPECT_NE(s->enter.find("\x1b[?25l"), std::string::npos) << "cursor hidden";
  EXPECT_NE(s->leave.find("\x1b[?25h"), std::string::npos) << "cursor shown";
  EXPECT_NE(s->leave.find("\x1b[?1049l"), std::string::npos) << "normal screen";
  EXPECT_EQ(s->sync_begin, "") << "xterm's description says nothing of synchronized output";
  const KeySequences k = key_sequences(*xterm);
  EXPECT_EQ(k.up, "\x1bOA");
  EXPECT_EQ(k.page_down, "\x1b[6~");

  auto console = Terminfo::load("linux", -1);
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(key_sequences(*console).up, "\x1b[A");
}

TEST(TerminalStrings, TerminalsThatCannotBeDrawnOn) {
  auto dumb = Terminfo::load("dumb", -1);
  ASSERT_TRUE(dumb.has_value());
  EXPECT_FALSE(screen_strings(*dumb).has_value());
  EXPECT_FALSE(Terminfo::load("no-such-terminal-type", -1).has_value());
  EXPECT_FALSE(Terminfo::load("", -1).has_value());
}

TEST(TerminalStrings, SynchronizedOutputWhereTheDescriptionHasIt) {
  const auto dir = std::filesystem::temp_directory_path() / "tessaro-terminfo-test";
  std::filesystem::create_directories(dir);
  const auto source = dir / "sync.src";
  std::ofstream(source) << "xterm-sync|xterm with synchronized output,\n"
                           "  Sync=\\E[?2026%?%p1%{1}%-%tl%eh%;, use=xterm-256color,\n";
  ASSERT_EQ(std::system(("tic -x -o " + dir.string() + " " + source.string() + " 2>/dev/null").c_str()), 0);
  ::setenv("TERMINFO", dir.c_str(), 1);
  auto sync = Terminfo::load("xterm-sync", -1);
  ::unsetenv("TERMINFO");
  ASSERT_TRUE(sync.has_value()) << sync.error();
  const auto s = screen_strings(*sync);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sync_begin, "\x1b[?2026h");
  EXPECT_EQ(s->sync_end, "\x1b[?2026l");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::cli
