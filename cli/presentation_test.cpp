// Tests of how a report meets its reader: the terminal's width, the colour rule and the local
// zone's spans.
#include "cli/presentation.h"

#include "core/time_zone.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

TEST(Presentation, TheTerminalsWidthThenColumnsThenEighty) {
  EXPECT_EQ(terminal_width(132, "50"), 132u);
  EXPECT_EQ(terminal_width(0, "50"), 50u);
  EXPECT_EQ(terminal_width(0, nullptr), 80u);
  // Each text fails for its own reason: nothing to parse, not above zero, a sign from_chars
  // rejects for an unsigned type, characters left over, a leading space from_chars does not skip,
  // and a number too large for size_t.
  for (const char* bad : {"", "0", "-5", "50x", " 50", "99999999999999999999999"})
    EXPECT_EQ(terminal_width(0, bad), 80u) << bad;
}

TEST(Presentation, ColourOnATerminalUnlessNoColorOrTheCommandLineSaysOtherwise) {
  const struct {
    ColorChoice choice;
    bool terminal;
    const char* no_color;
    bool color;
    const char* term = "xterm-256color";
  } cases[] = {
      {ColorChoice::Auto, true, nullptr, true},
      {ColorChoice::Auto, false, nullptr, false},
      {ColorChoice::Auto, true, "1", false},
      {ColorChoice::Auto, true, "", true},  // set but empty: ignored
      {ColorChoice::Always, false, "1", true},
      {ColorChoice::Never, true, nullptr, false},
      {ColorChoice::Auto, true, nullptr, false, "dumb"},  // a terminal that shows no colour
      {ColorChoice::Auto, true, nullptr, true, nullptr},
      {ColorChoice::Always, true, nullptr, true, "dumb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(use_color(c.choice, c.terminal, c.no_color, c.term), c.color)
        << static_cast<int>(c.choice) << " " << c.terminal << " " << (c.no_color ? c.no_color : "unset") << " "
        << (c.term ? c.term : "no TERM");
}

TEST(Presentation, OnlyAUtf8LocaleGetsMoreThanAscii) {
  EXPECT_EQ(charset_of("UTF-8"), report::Charset::Utf8);
  for (const char* other : {"ANSI_X3.4-1968", "ISO-8859-1", "ISO-8859-15", "KOI8-R", ""})
    EXPECT_EQ(charset_of(other), report::Charset::Ascii) << other;
}

TEST(Presentation, TheZonesSpansAndOffsets) {
  const TimeContext utc(0, nullptr);
  EXPECT_EQ(zone_lookup(utc)(1710054000).offset, 0);  // no zone: UTC
  const auto ny = core::load_time_zone("/usr/share/zoneinfo/America/New_York", "America/New_York");
  if (!ny) GTEST_SKIP() << "no time zone data: " << ny.error();
  const TimeContext context(0, &*ny);
  const report::ZoneLookup lookup = zone_lookup(context);
  // 2024-03-10 07:00 UTC: clocks went from 02:00 EST to 03:00 EDT.
  const report::ZoneSpan before = lookup(1710053999);
  // One second separates the two instants: 1710053999 at -5 hours reads 01:59:59, 1710054000 at -4
  // hours reads 03:00:00. A span's end is the first instant after it, so it equals the next span's
  // begin.
  const report::ZoneSpan after = lookup(1710054000);
  EXPECT_EQ(before.offset, -5 * 3600);
  EXPECT_EQ(after.offset, -4 * 3600);
  EXPECT_EQ(before.end, 1710054000);
  EXPECT_EQ(after.begin, 1710054000);
  const report::LocalClock clock(lookup);
  EXPECT_EQ(clock.at(1710054000).hour, 3u);
}

}  // namespace
}  // namespace tessaro::cli
