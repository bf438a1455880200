// Tests of --since-cursor's parts: the window rule (a settling margin, nothing new, a cursor after
// the data, another server), the file's text both ways, and the file replaced whole under its lock.
#include "cli/cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tessaro::cli {
namespace {

constexpr std::int64_t M = 1709287200;  // 2024-03-01 10:00:00 UTC, a minute's start

CursorState at(std::int64_t end, std::string server = "web1") {
  CursorState s;
  s.server_id = std::move(server);
  s.end = end;
  return s;
}

TEST(Cursor, TheNewestCompleteMinute) {
  // A minute is complete once a sample `settle` seconds after its start exists.
  EXPECT_EQ(complete_end(M + 3, 60), M);        // the sample of minute M: M - 60 is complete
  EXPECT_EQ(complete_end(M + 60, 60), M + 60);  // the next minute's sample arrived
  EXPECT_EQ(complete_end(M + 59, 60), M);
  EXPECT_EQ(complete_end(M + 3, 0), M + 60);  // no margin: the newest sample's minute
  EXPECT_EQ(complete_end(M + 3, 150), M - 120);
  EXPECT_EQ(complete_end(-30, 0), 0);  // floors below zero too
}

TEST(Cursor, TheWindow) {
  const TimeContext clock(M, nullptr);
  const struct {
    std::optional<CursorState> prior;
    std::optional<std::int64_t> newest;
    std::int64_t settle;
    std::optional<TimeRange> window;
    std::string error;
  } cases[] = {
      {std::nullopt, M + 605, 60, TimeRange{M, M + 600}, ""},  // the first: --period before the end
      {at(M - 120), M + 605, 60, TimeRange{M - 120, M + 600}, ""},
      {at(M + 600), M + 605, 60, TimeRange{M + 600, M + 600}, ""},  // nothing new: the same cursor
      {at(M + 660), M + 605, 60, TimeRange{M + 660, M + 660}, ""},  // a smaller margin than now
      {at(M + 720), M + 605, 60, std::nullopt,
       "--since-cursor: the cursor (2024-03-01 10:12 +00:00) lies after the newest data (2024-03-01 10:10:05 "
       "+00:00): was the clock stepped or the database restored? Remove the cursor file to begin again"},
      {at(M), std::nullopt, 60, std::nullopt,
       "--since-cursor: the cursor (2024-03-01 10:00 +00:00) lies after the newest data (none): was the database "
       "replaced?"},
      {std::nullopt, std::nullopt, 60, std::nullopt, "--since-cursor: no sample of this server to begin at"},
      {at(M, "web2"), M + 605, 60, std::nullopt,
       "--since-cursor: the cursor file follows server 'web2', not 'web1': give each server a file of its own"},
  };
  for (const auto& c : cases) {
    const auto w = cursor_window(c.prior, {"web1", c.newest, c.settle, 600}, clock);
    if (c.window) {
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_EQ(*w, *c.window);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message, c.error);
    }
  }
}

CursorState busy() {
  CursorState s = at(M, "web \"1\"");
  db::UsageRecord a;
  a.id = 2001;
  a.CPUf = 3;
  a.IOPSf = 1;
  db::UsageRecord b = a;
  b.id = 1001;
  db::UsageRecord r;
  r.id = 1000000500;
  r.PMemF = 2;
  s.add_faults({a, b}, {r});
  s.add_faults({a}, {});
  return s;
}

TEST(Cursor, TheFilesTextBothWays) {
  const CursorState s = busy();
  ASSERT_EQ(s.totals.accounts.size(), 2u);
  EXPECT_EQ(s.totals.accounts[0].id, 1001);  // by ascending id
  EXPECT_EQ(s.totals.accounts[1].faults, (std::array<std::int64_t, 7>{6, 0, 0, 0, 0, 0, 2}));
  const auto back = parse_cursor(cursor_text(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // The counts follow the names of the file's resource list, whatever their order.
  const auto reordered =
      parse_cursor(R"({"kind":"tessaro-statistics cursor","version":1,"server_id":"w","end":5,)"
                   R"("resources":["iops","io","nproc","pmem","vmem","ep","cpu"],"accounts":{"7":[1,2,3,4,5,6,7]}})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->totals.accounts[0].faults, (std::array<std::int64_t, 7>{7, 6, 5, 4, 3, 2, 1}));
  for (const std::string_view bad :
       {"", "{}", "[1]", R"({"kind":"other","version":1})", R"({"kind":"tessaro-statistics cursor","version":2})",
        R"({"kind":"tessaro-statistics cursor","version":1,"server_id":"w","end":"5"})",
        R"({"kind":"tessaro-statistics cursor","version":1,"server_id":"w","end":5,"resources":["cpu"]})",
        R"({"kind":"tessaro-statistics cursor","version":1,"server_id":"w","end":5,)"
        R"("resources":["cpu","cpu","io","nproc","pmem","vmem","ep"]})",
        R"({"kind":"tessaro-statistics cursor","version":1,"server_id":"w","end":5,)"
        R"("resources":["iops","io","nproc","pmem","vmem","ep","cpu"],"accounts":{"07":[1,2,3,4,5,6,7]}})",
        R"({"kind":"tessaro-statistics cursor","version":1,"server_id":"w","end":5,)"
        R"("resources":["iops","io","nproc","pmem","vmem","ep","cpu"],"accounts":{"7":[1,2,3,4,5,6]}})"}) {
    EXPECT_FALSE(parse_cursor(bad)) << bad;
  }
}

TEST(Cursor, TheFileReplacedWholeUnderItsLock) {
  char dir_template[] = "/tmp/tessaro-cursor-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string path = dir + "/cursor";
  {
    auto first = CursorFile::open(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->state());
    ASSERT_TRUE(first->save(busy()));
  }
  auto again = CursorFile::open(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->state());
  EXPECT_EQ(*again->state(), busy());
  struct stat st {};
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);  // renamed away, nothing left beside it
  // A symbolic link where the file should be is not followed.
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/link").c_str()), 0);
  EXPECT_FALSE(CursorFile::open(dir + "/link"));
  std::ofstream(dir + "/junk") << "not a cursor";
  const auto junk = CursorFile::open(dir + "/junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "Failed to use the cursor file " + dir + "/junk");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tessaro::cli
