// Tests of the data span on a real SQLite file: raw and hourly instants, other servers and the
// window's ends.
#include "db/queries/data_span.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/queries/test_database.h"

namespace tessaro::db {
namespace {

using testing::TempStatsFile;

constexpr std::int64_t F = 1700002800;

std::string instant(std::string_view table, std::int64_t created, std::string_view server = "srv",
                    std::int64_t id = 0) {
  return fmt::format("INSERT INTO {} (id, created, server_id) VALUES ({}, {}, '{}');\n", table, id, created, server);
}

TEST(DataSpan, FirstAndLastInstantOfTheWindow) {
  TempStatsFile f;
  f.exec(instant("qex_stats2_history", F + 600) + instant("qex_stats2_history", F + 900) +
         instant("qex_stats2_history", F + 1200, "srv", 7) +    // an account's row is no instant
         instant("qex_stats2_history", F + 100, "other") +      // another server's instant
         instant("qex_stats2_history", F + 5000) +              // past the smaller windows
         instant("qex_stats2_history_x60", F + 10800 + 3599));  // an hour ending at its stamp
  StatsDb db = f.open();
  const struct {
    std::int64_t from, to;
    std::optional<DataSpan> expected;
  } cases[] = {
      {F, F + 3600, DataSpan{F + 600, F + 900}},
      {F + 600, F + 901, DataSpan{F + 600, F + 900}},
      {F + 601, F + 900, std::nullopt},                                           // the end is not in the window
      {F, F + 18000, DataSpan{F + 600, F + 10800 + 3599}},                        // the hourly row reaches furthest
      {F + 10800 + 100, F + 18000, DataSpan{F + 10800 + 100, F + 10800 + 3599}},  // its hour cut to the window
      {F - 3600, F, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto span = find_data_span(db, "srv", c.from, c.to);
    ASSERT_TRUE(span.has_value()) << span.error().message();
    EXPECT_EQ(*span, c.expected) << c.from - F << " " << c.to - F;
  }
}

TEST(DataSpan, NewestInstantOfTheServer) {
  TempStatsFile f;
  StatsDb db = f.open();
  auto none = find_newest_instant(db, "srv");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  f.exec(instant("qex_stats2_history", F + 600) + instant("qex_stats2_history", F + 660) +
         instant("qex_stats2_history", F + 720, "srv", 7) + instant("qex_stats2_history", F + 900, "other") +
         instant("qex_stats2_history_x60", F + 7199));
  const auto newest = find_newest_instant(db, "srv");
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, F + 660) << "the latest raw instant row of the server";
}

TEST(DataSpan, ARemovedFileEndsTheLookups) {
  for (const bool replaced : {false, true}) {
    TempStatsFile f;
    f.exec(instant("qex_stats2_history", F));
    StatsDb db = f.open();
    ASSERT_TRUE(find_newest_instant(db, "srv").has_value());
    std::filesystem::remove(f.path());
    if (replaced) f.exec(TempStatsFile::fixture_schema() + instant("qex_stats2_history", F + 60));  // a new file
    const auto gone = find_newest_instant(db, "srv");
    ASSERT_FALSE(gone.has_value()) << replaced;
    EXPECT_EQ(gone.error().message(), "Database error: the database file was removed or replaced");
  }
}

}  // namespace
}  // namespace tessaro::db
