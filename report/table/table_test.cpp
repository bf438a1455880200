// Golden tables of a small report: every column without colour, fitted to a narrow and a wide
// terminal with colour; a history with its dates, offsets and MySQL samples; the notes below.
#include "report/table/table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "report/safe_text.h"
#include "report/test_reports.h"

namespace tessaro::report {
namespace {

TEST(Table, EveryColumnWhenNotATerminal) {
  const testing::SmallSummary s;
  EXPECT_EQ(table_text(s.report(), {}),
            "Window 2024-03-01 10:00 +00:00 to 2024-03-01 11:00 +00:00 (1h), server web1, SQLite\n"
            "                                                                    CPU cores               PMem          "
            "               MySQL CPU %            MySQL IO\n"
            "     ID USER                RESELLER  DOMAIN                         avg limit use% faults      avg   "
            "limit use% faults  used limit use% restr     used   limit use%\n"
            "!+ 2001 alice               res1      alice.example                  1.5     2   75      3   95 MiB 100 "
            "MiB   95      0  12.3   400    3     0  3.5 MiB 3.0 MiB  116\n"
            "   2002 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE5\x90\x8D            res1      "
            "a-very-long-domain-name-for\xE2\x80\xA6   0.5     -           0      0 B       -           0         100  "
            "                   5.0 KiB\n"
            "   2003 =cmd|\\x1b[31mevil\xE2\x80\xA6  N/A       N/A                           12.3   100   12      0  "
            "4.0 KiB 8.0 KiB   50      0\n"
            "   2004 N/A                 N/A       N/A                                                                 "
            "                1.0     -          0      0 B       -\n"
            "4 accounts\n"
            "\n"
            "Resellers\n"
            "                    CPU cores              PMem\n"
            "           ID NAME  avg limit use% faults      avg   limit use% faults\n"
            "!  1000000500 res1    4    10   40      1      0 B       -           0\n"
            "1 reseller\n");
}

TEST(Table, SectionsOfTheText) {
  const testing::SmallSummary s;
  TableSections sections;
  const std::string text = table_text(s.report(), {.width = 80}, &sections);
  EXPECT_EQ(text, table_text(s.report(), {.width = 80})) << "the same text either way";
  EXPECT_TRUE(text.substr(0, sections.head).starts_with("Window ")) << "the window line comes first";
  EXPECT_TRUE(text.substr(sections.head, sections.records - sections.head).find("     ID USER") != std::string::npos);
  const std::string records = text.substr(sections.records, sections.tail - sections.records);
  EXPECT_TRUE(records.starts_with("!+ 2001 alice")) << records;
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 4) << "a line per account of the first table";
  EXPECT_TRUE(text.substr(sections.tail).starts_with("4 accounts\n\nResellers\n"));
}

TEST(Table, FittedToANarrowTerminalWithColour) {
  const testing::SmallSummary s;
  const std::string expected =
      "Window 2024-03-01 10:00 +00:00 to 2024-03-01 11:00 +00:00 (1h), server web1,\n"
      "  SQLite\n"
      "                                CPU cores\n"
      "     ID USER          RESELLER   avg limit use% faults\n"
      "\x1B[31m!+\x1B[0m 2001 alice         res1       1.5     2   75      \x1B[31m3\x1B[0m\n"
      "   2002 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE5\x90\x8D      res1       0.5     -           0\n"
      "   2003 =cmd|\\x1b[3\xE2\x80\xA6  N/A       12.3   100   12      0\n"
      "   2004 N/A           N/A\n"
      "4 accounts\n"
      "\n"
      "Resellers\n"
      "                    CPU cores              PMem\n"
      "           ID NAME  avg limit use% faults      avg   limit use% faults\n"
      "\x1B[31m! \x1B[0m 1000000500 res1    4    10   40      \x1B[31m1\x1B[0m      0 B       -           0\n"
      "1 reseller\n"
      "Left out to fit 80 columns: DOMAIN, PMem, MySQL CPU %, MySQL IO (--show picks\n"
      "  the columns)\n"
      "Note: the ! or + of 1 line stands for figures in the columns left out\n";
  EXPECT_EQ(table_text(s.report(), {.width = 80, .color = true}), expected);
  // A share at the mark is yellow; the mark follows --percentage.
  const std::string wide = table_text(s.report(), {.width = 200, .color = true, .near_limit_percent = 75});
  EXPECT_NE(wide.find("   \x1b[33m75\x1b[0m      \x1b[31m3\x1b[0m   95 MiB 100 MiB   \x1b[33m95\x1b[0m"),
            std::string::npos)
      << wide;
  EXPECT_EQ(wide.find("Left out"), std::string::npos);
  // Every line fits the terminal: no record is wrapped, and the notes are folded.
  for (const std::size_t width : {std::size_t{60}, std::size_t{80}, std::size_t{120}}) {
    const std::string text = table_text(s.report(), {.width = width});
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t end = text.find('\n', i);
      EXPECT_LE(display_width(text.substr(i, end - i)), width) << text.substr(i, end - i);
      i = end + 1;
    }
  }
}

TEST(Table, HistoryShowsTheDateWhenItChangesAndTheOffsetOnEveryLine) {
  const testing::FoldedHistory h;
  EXPECT_EQ(table_text(h.report(), {}),
            "Account 2001 in 1m buckets, window 2024-03-01 10:00 +00:00 to 2024-03-01 10:10 +00:00 (10m), server web1, "
            "SQLite\n"
            "                            CPU cores               MySQL CPU %            MySQL IO\n"
            "   DATE       TIME           avg limit use% faults  used limit use% restr     used   limit use%\n"
            "   2024-03-01 10:00 +00:00  1.00     2   50      0          50                     1.0 KiB\n"
            "!+            10:01 +00:00  1.90     2   95      1   4.5    10   45     1  768 KiB 2.0 MiB   37\n"
            "              10:02 +00:00  0.25     2   12      0          50                     1.0 KiB\n"
            "              10:03 +00:00                           2.0    10   20     0      0 B       -\n"
            "4 buckets\n");
  // A zone whose offset changes inside the history, and a day that ends on the way.
  constexpr std::int64_t kSwitch = testing::kFrom + 120;
  const LocalClock zone([](std::int64_t t) {
    return t < kSwitch ? ZoneSpan{50340, kSwitch - 100000, kSwitch} : ZoneSpan{53940, kSwitch, kSwitch + 100000};
  });
  const std::string shifted = table_text(h.report(), {.clock = &zone});
  EXPECT_NE(shifted.find("   2024-03-01 23:59 +13:59"), std::string::npos) << shifted;
  EXPECT_NE(shifted.find("!+ 2024-03-02 00:00 +13:59"), std::string::npos) << shifted;
  EXPECT_NE(shifted.find("              01:01 +14:59"), std::string::npos) << shifted;
}

// Lines are written in place where every cell is plain text at most its column's width, and cell
// after cell otherwise (colour, wide characters): the same layout either way.
TEST(Table, ColouredLinesAreThePlainLinesWithColour) {
  const testing::SmallSummary s;
  const testing::SmallHistory h;
  for (const Report& report : {s.report(), h.report()}) {
    for (const std::size_t width : {std::size_t{0}, std::size_t{60}, std::size_t{80}, std::size_t{200}}) {
      const std::string coloured = table_text(report, {.width = width, .color = true, .near_limit_percent = 75});
      EXPECT_NE(coloured.find('\x1b'), std::string::npos);
      EXPECT_EQ(testing::without_colour(coloured), table_text(report, {.width = width, .near_limit_percent = 75}))
          << width;
    }
  }
}

TEST(Table, CountsAndNotesBelow) {
  testing::SmallSummary s;
  const AccountRecords two(s.merged, s.builder, 2);
  ReportInfo about = s.about;
  about.limit = 2;
  about.data_looked_up = true;
  about.data = db::DataSpan{testing::kFrom + 1200, testing::kFrom + 1800};
  about.brell = {
      "error", "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service",
      std::map<std::string, std::string>{{"command", "service db_brell restart"}, {"util", "\x1b[2JMySQL brell"}}};
  const std::string text = table_text(Report{about, two, s.resellers}, {});
  EXPECT_NE(text.find("\n2 of 4 accounts (--limit 2)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      "Note: the data begin at 2024-03-01 10:20 +00:00, 20m after the window's start\n"
      "Note: the data end at 2024-03-01 10:30 +00:00, 30m before the window's end (the collector stopped, or the "
      "window reaches past now)\n"
      "MySQL brell: \\x1b[2JMySQL brell is disabled in the system. Please, run \"service db_brell restart\" to start "
      "the service\n"))
      << text;
  about.data.reset();
  EXPECT_NE(table_text(Report{about, two, s.resellers}, {}).find("Note: no data in this window\n"), std::string::npos);
  about.data = db::DataSpan{testing::kFrom + 100, testing::kFrom + 3500};  // within the tolerance at both ends
  EXPECT_EQ(table_text(Report{about, two, s.resellers}, {}).find("Note:"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::report
