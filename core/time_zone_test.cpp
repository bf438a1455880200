// Tests of one zone's conversions. Every zone of the system database is held against the date
// library's reading of the whole database over its table (every change, the instants and the
// local times around it, skipped and repeated ones included), and against the C library's
// localtime_r in the years after the table, where the file's rule governs.
#include "core/time_zone.h"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/test_support.h"
#include "core/testing/tzif_writer.h"

namespace tessaro::core {
namespace {

using Kind = LocalResolution::Kind;
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";
constexpr std::int64_t kWeek = 7 * 86400;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Collects mismatches and reports the first few, so a systematic fault does not flood the log.
class Mismatches {
 public:
  template <class... Parts>
  void add(const Parts&... parts) {
    ++count_;
    if (shown_.size() >= 20) return;
    std::ostringstream line;
    (line << ... << parts);
    shown_.push_back(line.str());
  }
  void check(const char* what) const {
    std::string text;
    for (const auto& s : shown_) text += "\n  " + s;
    EXPECT_EQ(count_, 0) << what << text;
  }

 private:
  int count_ = 0;
  std::vector<std::string> shown_;
};

Kind library_kind(const date::local_info& info) {
  switch (info.result) {
    case date::local_info::unique: return Kind::Unique;
    case date::local_info::nonexistent: return Kind::Nonexistent;
    default: return Kind::Ambiguous;
  }
}

// Local times around a change from offset o1 to o2 at instant t: just before, at and after both
// local readings of the change, and inside the gap or overlap between them.
std::vector<std::int64_t> local_probes(std::int64_t t, std::int32_t o1, std::int32_t o2) {
  std::vector<std::int64_t> out;
  for (const std::int64_t base : {t + o1, t + o2}) {
    for (const std::int64_t d : {-3601, -1, 0, 1, 3599}) out.push_back(base + d);
  }
  out.push_back(t + (std::int64_t{o1} + o2) / 2);
  return out;
}

TEST(TimeZoneEquivalence, EveryZoneMatchesTheDateLibraryOverItsTable) {
  const auto& db = date::get_tzdb();
  ASSERT_GT(db.zones.size(), 300U);
  Mismatches bad;
  std::size_t compared = 0;
  for (const date::time_zone& lib : db.zones) {
    const std::string name(lib.name());
    const auto mine = load_time_zone(kZoneDir + name, name);
    if (!mine) {
      bad.add(name, ": ", mine.error());
      continue;
    }
    const auto data = parse_tzif(read_bytes(kZoneDir + name));
    // After the file's last change the date library keeps the last type; the rule takes over here.
    const std::int64_t table_end = data->times.empty() ? std::numeric_limits<std::int64_t>::max() : data->times.back();
    date::sys_seconds at{date::sys_days{date::year{-32000} / 1 / 1}};
    std::optional<date::sys_info> previous;
    while (true) {
      const date::sys_info info = lib.get_info(at);
      const std::int64_t begin = info.begin.time_since_epoch().count();
      const std::int64_t end = info.end.time_since_epoch().count();
      for (const std::int64_t t : {begin, begin + 1, begin + (end - begin) / 2, end - 1}) {
        if (t >= table_end && t != begin) continue;
        const ZoneOffset o = mine->offset_at(t);
        const date::sys_info want = lib.get_info(date::sys_seconds{std::chrono::seconds{t}});
        ++compared;
        if (o.offset != want.offset.count() || o.is_dst != (want.save.count() != 0) || o.abbreviation != want.abbrev) {
          bad.add(name, " at ", t, ": ", o.offset, "/", o.is_dst, "/", o.abbreviation, " vs ", want.offset.count(), "/",
                  want.save.count() != 0, "/", want.abbrev);
        }
      }
      if (previous && begin <= table_end) {
        for (const std::int64_t local : local_probes(begin, static_cast<std::int32_t>(previous->offset.count()),
                                                     static_cast<std::int32_t>(info.offset.count()))) {
          const LocalResolution r = mine->resolve(local);
          const date::local_info want = lib.get_info(date::local_seconds{std::chrono::seconds{local}});
          const std::int64_t instant = local - want.first.offset.count();
          ++compared;
          if (r.kind != library_kind(want) || r.instant != instant) {
            bad.add(name, " local ", local, ": ", static_cast<int>(r.kind), "@", r.instant, " vs ",
                    static_cast<int>(library_kind(want)), "@", instant);
          }
        }
      }
      if (info.end >= date::sys_days{date::year{32000} / 1 / 1}) break;
      previous = info;
      at = info.end;
    }
  }
  bad.check("zones that differ from the date library");
  EXPECT_GT(compared, 100000U);
}

// The C library's reading of an instant in the zone TZ names.
struct CZone {
  std::int32_t offset;
  bool is_dst;
  std::string abbreviation;
  friend bool operator==(const CZone&, const CZone&) = default;
};

CZone c_zone(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return {static_cast<std::int32_t>(tm.tm_gmtoff), tm.tm_isdst > 0, tm.tm_zone};
}

CZone mine_as_c(const TimeZone& z, std::int64_t t) {
  const ZoneOffset o = z.offset_at(t);
  return {o.offset, o.is_dst, std::string(o.abbreviation)};
}

// The first instant in (lo, hi] whose reading differs from lo's, by bisection.
template <class Reading>
std::int64_t next_change(std::int64_t lo, std::int64_t hi, Reading reading) {
  const auto start = reading(lo);
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (reading(mid) == start ? lo : hi) = mid;
  }
  return hi;
}

// What localtime_r says a local time is: the instants whose local reading it is.
LocalResolution c_resolution(std::int64_t local, std::int32_t o1, std::int32_t o2) {
  std::set<std::int64_t> instants;
  for (const std::int32_t o : {o1, o2}) {
    if (local - o + c_zone(local - o).offset == local) instants.insert(local - o);
  }
  if (instants.empty()) return {Kind::Nonexistent, 0};
  return {instants.size() == 1 ? Kind::Unique : Kind::Ambiguous, *instants.begin()};
}

class TzEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TzEnvironment, AfterTheTableEveryZoneMatchesTheCLibrary) {
  Mismatches bad;
  std::size_t zones = 0;
  for (const date::time_zone& lib : date::get_tzdb().zones) {
    const std::string name(lib.name());
    const auto data = parse_tzif(read_bytes(kZoneDir + name));
    if (!data || data->times.empty() || data->footer.find(',') == std::string::npos) continue;
    const auto mine = load_time_zone(kZoneDir + name, name);
    ASSERT_TRUE(mine.has_value()) << name;
    ::setenv("TZ", name.c_str(), 1);
    ::tzset();
    ++zones;
    const std::int64_t end = data->times.back();
    const std::int64_t year = 31556952;
    // Four years after the table, then one year in each of three later centuries.
    for (const std::int64_t from :
         {end, std::int64_t{4102444800}, std::int64_t{13569465600}, std::int64_t{253370764800}}) {
      const std::int64_t to = from == end ? end + 4 * year : from + year;
      // Weekly readings find every change (a zone's rule changes months apart), then bisection
      // finds its second in both readings.
      CZone before = c_zone(from);
      for (std::int64_t t = from; t < to; t += kWeek) {
        const CZone after = c_zone(t + kWeek);
        if (mine_as_c(*mine, t) != before) bad.add(name, " at ", t);
        if (after != before) {
          const std::int64_t c_at = next_change(t, t + kWeek, c_zone);
          const std::int64_t my_at = next_change(t, t + kWeek, [&](std::int64_t v) { return mine_as_c(*mine, v); });
          if (c_at != my_at) bad.add(name, " change at ", my_at, " vs ", c_at);
          const std::int32_t o1 = c_zone(c_at - 1).offset, o2 = c_zone(c_at).offset;
          for (const std::int64_t local : local_probes(c_at, o1, o2)) {
            const LocalResolution want = c_resolution(local, o1, o2);
            const LocalResolution got = mine->resolve(local);
            if (got.kind != want.kind || (want.kind != Kind::Nonexistent && got.instant != want.instant)) {
              bad.add(name, " local ", local, ": ", static_cast<int>(got.kind), "@", got.instant, " vs ",
                      static_cast<int>(want.kind), "@", want.instant);
            }
          }
        }
        before = after;
      }
    }
  }
  bad.check("zones that differ from localtime_r after their table");
  EXPECT_GT(zones, 100U);
}

// Worked examples, each checked by hand against the zone's published rules.
TEST(TimeZone, ClockChangesResolveAsSkippedOrRepeated) {
  const struct {
    const char* zone;
    std::int64_t local;  // seconds since 1970-01-01 00:00 local
    Kind kind;
    std::int64_t instant;
  } cases[] = {
      {"America/New_York", 1710037800, Kind::Nonexistent, 0},            // 2024-03-10 02:30
      {"America/New_York", 1730597400, Kind::Ambiguous, 1730611800},     // 2024-11-03 01:30, EDT first
      {"America/New_York", 1730595540, Kind::Unique, 1730609940},        // 2024-11-03 00:59
      {"America/Sao_Paulo", 1541289600, Kind::Nonexistent, 0},           // 2018-11-04 00:00
      {"Australia/Lord_Howe", 1712454300, Kind::Ambiguous, 1712414700},  // 2024-04-07 01:45, +11 first
      {"Pacific/Apia", 1325246400, Kind::Nonexistent, 0},                // 2011-12-30 12:00: the whole day was skipped
      {"America/New_York", 2215045800, Kind::Nonexistent, 0},            // 2040-03-11 02:30, by the file's rule
      {"America/New_York", 2235605400, Kind::Ambiguous, 2235619800},     // 2040-11-04 01:30
      {"America/New_York", 2224713600, Kind::Unique, 2224728000},        // 2040-07-01 00:00 EDT
  };
  for (const auto& c : cases) {
    const auto z = load_time_zone(kZoneDir + std::string(c.zone), c.zone);
    ASSERT_TRUE(z.has_value()) << c.zone;
    const LocalResolution r = z->resolve(c.local);
    EXPECT_EQ(r.kind, c.kind) << c.zone << " " << c.local;
    if (c.kind != Kind::Nonexistent) { EXPECT_EQ(r.instant, c.instant) << c.zone << " " << c.local; }
  }
}

// The span around an instant holds its offset throughout and ends at the next change, in the
// file's table and by its rule.
TEST(TimeZone, TheSpanOfAnOffsetEndsAtTheNextChange) {
  const auto z = load_time_zone(kZoneDir + std::string("America/New_York"), "America/New_York");
  ASSERT_TRUE(z.has_value());
  const struct {
    std::int64_t instant, change;  // the next change after the instant
  } cases[] = {
      {1710053999, 1710054000},  // 2024-03-10 06:59:59 UTC, one second before EDT
      {1710054000, 1730613600},  // the first second of EDT, until 2024-11-03 06:00 UTC
      {2224713600, 2235621600},  // 2040-07-01, by the rule: until 2040-11-04 06:00 UTC
  };
  for (const auto& c : cases) {
    const ZoneOffset o = z->offset_at(c.instant);
    EXPECT_LE(o.from, c.instant);
    EXPECT_GT(o.until, c.instant);
    EXPECT_LE(o.until, c.change) << c.instant;
    EXPECT_EQ(z->offset_at(o.from).offset, o.offset) << c.instant;
    EXPECT_EQ(z->offset_at(o.until - 1).offset, o.offset) << c.instant;
    if (o.until == c.change) { EXPECT_NE(z->offset_at(o.until).offset, o.offset) << c.instant; }
  }
  EXPECT_EQ(z->offset_at(1710053999).until, 1710054000);  // in the table the span is exact
}

using test_support::TempDir;
using test_support::tzif_file;
using test_support::TzifSpec;

TzifSpec one_change(std::string footer) {
  TzifSpec s;
  s.times = {1000000000};
  s.type_after = {1};
  s.types = {{-18000, false, 0}, {-14400, true, 4}, {-18000, false, 0}};
  s.chars = std::string("EST\0EDT\0", 8);
  s.footer = std::move(footer);
  return s;
}

TEST(TimeZone, WhatTheFileAndItsRuleSayAfterTheTable) {
  TempDir dir("tessaro-zone");
  const std::int64_t july_2040 = 2224713600, january_2041 = 2241820800;
  const struct {
    const char* footer;
    char version;
    std::int32_t july, january;
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", '2', -14400, -18000},
      // Daylight time all year round: it starts on January 1 at 00:00 and ends after December 31.
      {"EST5EDT,0/0,J365/25", '3', -14400, -14400},
      // No rule, a rule without daylight time, or a damaged one: the last type stays.
      {"", '2', -14400, -14400},
      {"EST5", '2', -14400, -14400},
      {"EST5EDT,M3.2.0", '2', -14400, -14400},
      {"", '\0', -14400, -14400},
  };
  for (const auto& c : cases) {
    auto spec = one_change(c.footer);
    spec.version = c.version;
    const auto z = load_time_zone(dir.write("zone", tzif_file(spec)).string(), "zone");
    ASSERT_TRUE(z.has_value()) << c.footer;
    EXPECT_EQ(z->offset_at(july_2040).offset, c.july) << c.footer;
    EXPECT_EQ(z->offset_at(january_2041).offset, c.january) << c.footer;
    EXPECT_EQ(z->offset_at(999999999).offset, -18000) << c.footer;
    // Local 2041-01-01 00:30 and 2040-12-31 23:30 are ordinary times in every case.
    for (const std::int64_t local : {std::int64_t{2240613000}, std::int64_t{2240609400}}) {
      const LocalResolution r = z->resolve(local);
      EXPECT_EQ(r.kind, Kind::Unique) << c.footer << " " << local;
      EXPECT_EQ(r.instant, local - c.january) << c.footer << " " << local;
    }
    // Before the first change: the first standard-time type.
    EXPECT_EQ(z->offset_at(-9000000000).abbreviation, "EST") << c.footer;
  }
}

TEST(TimeZone, WithoutChangesTheFirstStandardTypeHoldsEverywhere) {
  TempDir dir("tessaro-zone");
  TzifSpec s;
  s.types = {{3600, true, 0}, {7200, false, 5}};
  s.chars = std::string("DSTX\0STDX\0", 10);
  s.footer = "STDX-2DSTX,M3.5.0,M10.5.0";  // ignored without a table, as the C library does
  const auto z = load_time_zone(dir.write("zone", tzif_file(s)).string(), "zone");
  ASSERT_TRUE(z.has_value());
  for (const std::int64_t t : {-10000000000LL, 0LL, 2224872000LL}) {
    EXPECT_EQ(z->offset_at(t).offset, 7200);
    EXPECT_EQ(z->to_local(t), t + 7200);
  }
}

TEST(TimeZone, FilesThatCannotServeAreErrors) {
  TempDir dir("tessaro-zone");
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string path;
    const char* error_part;
  } cases[] = {
      {(dir / "missing").string(), "cannot open"},
      {dir.path().string(), "is not a zone file"},
      {fifo, "is not a zone file"},
      {dir.write("big", std::string((1 << 20) + 1, 'x')).string(), "is not a zone file"},
      {dir.write("garbage", "garbage\n").string(), "not a TZif file"},
      {dir.write("empty", "").string(), "not a TZif file"},
  };
  for (const auto& c : cases) {
    const auto z = load_time_zone(c.path, "x");
    ASSERT_FALSE(z.has_value()) << c.path;
    EXPECT_NE(z.error().find(c.error_part), std::string::npos) << z.error();
  }
}

}  // namespace
}  // namespace tessaro::core
