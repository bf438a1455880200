// POSIX TZ strings as compiled time-zone files carry them for the instants after their table:
// "EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "IST-2IDT,M3.4.4/26,M10.5.0".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::core {

/// A day of the year as a rule names it.
struct RuleDay {
  enum class Kind {
    Julian,     // Jn: day 1-365, February 29 never counted
    ZeroBased,  // n: day 0-365, February 29 counted in leap years
    MonthWeek,  // Mm.w.d: day d (0 = Sunday) of week w (5 = last) of month m
  };
  Kind kind = Kind::MonthWeek;
  int day = 0;  // n for Julian and ZeroBased, d for MonthWeek
  int month = 0;
  int week = 0;
  std::int32_t time = 7200;  // seconds after local midnight, -167 h to 167 h
};

struct PosixTz {
  struct Half {
    std::string abbreviation;
    std::int32_t offset = 0;  // seconds east of Greenwich
  };
  Half standard;
  /// Daylight-saving time and the days it starts and ends; absent for a zone without it.
  struct Daylight {
    Half half;
    RuleDay start;
    RuleDay end;
  };
  std::optional<Daylight> daylight;

  /// A change of local time: the instant and whether daylight-saving time starts there.
  struct Change {
    std::int64_t at = 0;
    bool to_daylight = false;
  };
  /// The two changes of a year (none without daylight-saving time), in the order of the rule:
  /// start, then end. Years are clamped to -32767..32767.
  std::vector<Change> changes_in(int year) const;
};

/// The rule a TZ string describes; the error says where it stopped making sense.
std::expected<PosixTz, std::string> parse_posix_tz(std::string_view text);

}  // namespace tessaro::core
