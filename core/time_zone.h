// One time zone, loaded from its compiled file: the UTC offset of any instant, and the instant
// of a local date-time, telling a time skipped or repeated by a clock change apart.
//
// Why not abseil's time-zone library (cctz, Debian libabsl-dev 20220623)? It was tried behind
// this same interface (an owned cctz::TimeZoneInfo fed the file's bytes) and measured against
// this reader, each binary copied to /tmp, runs alternated, medians:
// - Every system zone matched the date library over its table and localtime_r after it, but
//   three files of time_zone_test did not: a year-round daylight rule ("EST5EDT,0/0,J365/25")
//   showed a skipped hour at every new year, and a footer without daylight time that differs
//   from the last type ("EST5") or a damaged one ("EST5EDT,M3.2.0") made it refuse the whole
//   file, where the C library and this reader keep the last type.
// - Loading America/New_York and one lookup: 110 us against 5.5 us (it computes 400 years of
//   changes at load). A run that reads a local time (TZ=America/New_York tessaro-statistics
//   --json --period today) took 1.10x as long with the library linked statically.
// - Linked as the shared libabsl_time_zone.so (the absl::time_zone target), every run also loads
//   libstdc++.so and libgcc_s.so, which the programs link in statically: --version 0.82x -> 1.19x
//   of the sqlite3 shell (target 1.0) and "finds nothing" 0.94x -> 1.20x (target 1.2) in
//   `tools/bench --only "finds nothing,--version" --program TRIAL --baseline CURRENT`; 94 system
//   calls for --version instead of 63. Statically (libabsl_time_zone.a) those rows did not move
//   (0.93x, 0.81x) and the program's text grew by 12 KB.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/posix_tz.h"
#include "core/tzif.h"

namespace tessaro::core {

/// What a zone says about one instant.
struct ZoneOffset {
  std::int32_t offset = 0;  // seconds east of Greenwich
  bool is_dst = false;
  std::string_view abbreviation;  // valid while the zone lives
  // Instants around this one known to share its offset: [from, until). A reader of many nearby
  // instants looks the zone up again only outside it.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t until = std::numeric_limits<std::int64_t>::max();
};

/// The instant of a local date-time, or why there is no single one.
struct LocalResolution {
  enum class Kind { Unique, Nonexistent, Ambiguous };
  Kind kind = Kind::Unique;
  /// Unique: the instant. Ambiguous: the earlier of the two. Nonexistent: the local time read
  /// with the offset in force before the gap.
  std::int64_t instant = 0;
};

class TimeZone {
 public:
  /// The zone a TZif file describes; its footer rule (when it parses) governs the instants from
  /// the last transition on, as in the C library.
  TimeZone(std::string name, const TzifData& data);

  const std::string& name() const { return name_; }
  ZoneOffset offset_at(std::int64_t instant) const;
  /// Local date-time of an instant, in seconds since 1970-01-01 00:00 local.
  std::int64_t to_local(std::int64_t instant) const;
  /// The instant of a local date-time.
  LocalResolution resolve(std::int64_t local) const;
  // Instants and local times are taken as at most 2^60 seconds from the epoch (about 36
  // billion years), so that adding an offset never overflows.

 private:
  struct Transition {
    std::int64_t at;
    std::uint16_t type;
  };
  std::vector<Transition> near(std::int64_t t) const;
  std::int32_t offset_of(const Transition& t) const { return types_[t.type].offset; }

  std::string name_;
  std::vector<TzifType> types_;
  // The first entry stands for all time before the first change.
  std::vector<Transition> table_;
  std::optional<PosixTz> rule_;
  std::int64_t rule_from_ = 0;  // the file's last transition
  std::uint16_t rule_standard_ = 0, rule_daylight_ = 0;
};

/// The zone in the TZif file at path, named name; the error says why the file cannot serve.
std::expected<TimeZone, std::string> load_time_zone(const std::string& path, std::string name);

}  // namespace tessaro::core
