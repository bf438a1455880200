// Which time zone a run converts local times in: the zone TZ names, else the system's zone, else
// Etc/UTC, each looked up by name in the system zone database without listing the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::core {

/// The files the choice reads; tests point them elsewhere.
struct ZoneSources {
  /// The zone database is the first of these that is a directory.
  std::vector<std::string> zone_dirs{"/usr/share/zoneinfo/uclibc", "/usr/share/zoneinfo"};
  std::string localtime = "/etc/localtime";
  std::string tz_link = "/etc/TZ";
  /// Files whose first line is a zone name.
  std::vector<std::string> name_files{"/etc/timezone", "/var/db/zoneinfo"};
  /// A file with a ZONE="name" line.
  std::string clock_file = "/etc/sysconfig/clock";
};

/// A zone by name and the file that holds it.
struct ZoneFile {
  std::string name;
  std::string path;

  friend bool operator==(const ZoneFile&, const ZoneFile&) = default;
};

/// Whether name is a zone of the database in dir: a relative path to a file other than a
/// directory, reached through directories that can be listed, with no part that is empty, starts
/// with '.' or "posix", or names the database's leap-second tree ("right") or one of its index
/// and version files.
bool is_zone_name(const std::string& dir, std::string_view name);

/// The zone the system is set to: the name /etc/localtime links to (the link's own text when
/// the name it resolves to is in the "posix" tree), else the name /etc/TZ links to, else the
/// first line of the first name file that has one, else the clock file's ZONE="...". Nothing
/// when the first of these that is present does not name a zone, or when none is present.
std::optional<ZoneFile> system_zone(const ZoneSources& sources);

/// The run's zone: TZ (one leading ':' dropped) when it names a zone, else the system's zone,
/// else Etc/UTC; nothing when the database has none of them, and the run then works in UTC.
std::optional<ZoneFile> choose_zone(const char* tz, const ZoneSources& sources);

}  // namespace tessaro::core
