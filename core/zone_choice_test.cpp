// Tests of the zone choice on a made-up system: which names are zones, and which zone TZ, the
// /etc/localtime link, /etc/TZ, the name files and the clock file lead to.
#include "core/zone_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/testing/test_support.h"

namespace tessaro::core {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// A zone database with real files, links and the entries that are not zones.
class FakeSystem {
 public:
  FakeSystem() : dir_("tessaro-zone-choice") {
    for (const char* file :
         {"Europe/Berlin", "Etc/UTC",           "UTC",         "posix/Asia/Tokyo", "posix/Etc/UTC", "posixrules",
          "right/UTC",     "Factory",           "zone.tab",    "zone1970.tab",     "iso3166.tab",   "tzdata.zi",
          "leapseconds",   "leap-seconds.list", "+VERSION",    "version",          ".hidden",       "zonenow.tab",
          "Sub/posixfoo",  "Sub/right",         "Sub/Factory", "Sub/Zone"}) {
      fs::create_directories((zones() / file).parent_path());
      dir_.write("zoneinfo/" + std::string(file), "");
    }
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_symlink("posix/Asia/Tokyo", zones() / "Tokyo");  // the file lives in the posix tree
    fs::create_symlink("Europe", zones() / "EuroLink");
    fs::create_symlink("nowhere", zones() / "Broken");
    dir_.write("elsewhere/Berlin", "");
  }

  fs::path zones() const { return dir_ / "zoneinfo"; }
  fs::path etc(const std::string& name) const { return dir_ / "etc" / name; }
  void write(const std::string& name, const std::string& text) const { dir_.write("etc/" + name, text); }
  void link(const fs::path& target, const std::string& name) const { fs::create_symlink(target, etc(name)); }
  fs::path path(const std::string& p) const { return dir_ / p; }

  ZoneSources sources() const {
    return {{(dir_ / "no-uclibc").string(), zones().string()},
            etc("localtime").string(),
            etc("TZ").string(),
            {etc("timezone").string(), etc("zoneinfo").string()},
            etc("clock").string()};
  }

 private:
  TempDir dir_;
};

TEST(ZoneChoice, WhichNamesAreZones) {
  const FakeSystem sys;
  const std::string dir = sys.zones().string();
  for (const char* name : {"Europe/Berlin", "Etc/UTC", "UTC", "Tokyo", "EuroLink/Berlin", "Sub/Zone", "zonenow.tab"}) {
    EXPECT_TRUE(is_zone_name(dir, name)) << name;
  }
  for (const char* name : {"",
                           "Europe",
                           "Europe/",
                           "/Europe/Berlin",
                           "Europe//Berlin",
                           "./UTC",
                           "Europe/../UTC",
                           "posix/Asia/Tokyo",
                           "posixrules",
                           "right/UTC",
                           "Factory",
                           "zone.tab",
                           "zone1970.tab",
                           "iso3166.tab",
                           "tzdata.zi",
                           "leapseconds",
                           "leap-seconds.list",
                           "+VERSION",
                           "version",
                           ".hidden",
                           "Sub/posixfoo",
                           "Sub/right",
                           "Sub/Factory",
                           "Broken",
                           "Nope",
                           "Europe/Berlin/x",
                           "europe/berlin"}) {
    EXPECT_FALSE(is_zone_name(dir, name)) << name;
  }
  EXPECT_FALSE(is_zone_name(dir, std::string_view("UTC\0x", 5)));
  EXPECT_FALSE(is_zone_name((sys.zones() / "missing").string(), "UTC"));
}

TEST(ZoneChoice, TzThenTheSystemZoneThenEtcUtc) {
  const struct {
    const char* label;
    const char* tz;
    std::function<void(const FakeSystem&)> setup;
    const char* zone;  // nullptr: no zone at all
  } cases[] = {
      {"TZ names a zone", "Europe/Berlin", nullptr, "Europe/Berlin"},
      {"one leading colon is dropped", ":Europe/Berlin", nullptr, "Europe/Berlin"},
      {"an empty TZ is not set", "", [](auto& s) { s.write("timezone", "UTC\n"); }, "UTC"},
      {"an unknown TZ falls through", "No/Such", [](auto& s) { s.link(s.zones() / "Europe/Berlin", "localtime"); },
       "Europe/Berlin"},
      {"TZ naming a directory falls through", "Europe", nullptr, "Etc/UTC"},
      {"TZ that is a rule, not a name, falls through", "EST5EDT,M3.2.0,M11.1.0", nullptr, "Etc/UTC"},
      {"localtime: the name of the resolved file", nullptr,
       [](auto& s) { s.link(s.zones() / "EuroLink/Berlin", "localtime"); }, "Europe/Berlin"},
      {"localtime resolving into the posix tree: the link's own name", nullptr,
       [](auto& s) { s.link(s.zones() / "Tokyo", "localtime"); }, "Tokyo"},
      {"localtime to a missing file: no system zone, name files unread", nullptr,
       [](auto& s) {
         s.link(s.zones() / "Nope", "localtime");
         s.write("timezone", "Europe/Berlin\n");
       },
       "Etc/UTC"},
      {"localtime outside any zoneinfo directory", nullptr,
       [](auto& s) { s.link(s.path("elsewhere/Berlin"), "localtime"); }, "Etc/UTC"},
      {"a regular localtime file: /etc/TZ's link", nullptr,
       [](auto& s) {
         s.write("localtime", "");
         s.link(s.zones() / "Europe/Berlin", "TZ");
       },
       "Europe/Berlin"},
      {"the first line of /etc/timezone", nullptr, [](auto& s) { s.write("timezone", "Europe/Berlin\nUTC\n"); },
       "Europe/Berlin"},
      {"an unknown name in /etc/timezone ends the search", nullptr,
       [](auto& s) {
         s.write("timezone", "Europe/Berlin \n");
         s.write("clock", "ZONE=\"UTC\"\n");
       },
       "Etc/UTC"},
      {"an empty /etc/timezone: the next name file", nullptr,
       [](auto& s) {
         s.write("timezone", "\nEurope/Berlin\n");
         s.write("zoneinfo", "UTC");
       },
       "UTC"},
      {"the clock file's ZONE", nullptr,
       [](auto& s) { s.write("clock", "# clock\nUTC=true\nZONE=\"Europe/Berlin\"\n"); }, "Europe/Berlin"},
      {"a ZONE without its closing quote", nullptr, [](auto& s) { s.write("clock", "ZONE=\"Europe/Berlin\n"); },
       "Etc/UTC"},
      {"nothing set", nullptr, nullptr, "Etc/UTC"},
      {"no Etc/UTC either", nullptr, [](auto& s) { fs::remove(s.zones() / "Etc/UTC"); }, nullptr},
      {"no zone database", "Europe/Berlin", [](auto& s) { fs::remove_all(s.zones()); }, nullptr},
  };
  for (const auto& c : cases) {
    const FakeSystem sys;
    if (c.setup) c.setup(sys);
    const auto chosen = choose_zone(c.tz, sys.sources());
    if (c.zone == nullptr) {
      EXPECT_FALSE(chosen.has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(chosen.has_value()) << c.label;
    EXPECT_EQ(chosen->name, c.zone) << c.label;
    EXPECT_EQ(chosen->path, (sys.zones() / c.zone).string()) << c.label;
  }
}

TEST(ZoneChoice, TheFirstDatabaseDirectoryThatExistsIsUsed) {
  const FakeSystem sys;
  ZoneSources sources = sys.sources();
  sources.zone_dirs = {(sys.zones() / "Sub").string(), sys.zones().string()};
  EXPECT_EQ(choose_zone("Zone", sources), (ZoneFile{"Zone", (sys.zones() / "Sub/Zone").string()}));
  EXPECT_EQ(choose_zone("Europe/Berlin", sources), std::nullopt);
}

}  // namespace
}  // namespace tessaro::core
