// Reader of compiled time-zone files (TZif, versions 1 to 4): the transition table, the local
// time types and the rule text that governs instants after the table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::core {

/// One local time type: the UTC offset in seconds east of Greenwich, whether it is daylight-
/// saving time, and its abbreviation.
struct TzifType {
  std::int32_t offset = 0;
  bool is_dst = false;
  std::string abbreviation;

  friend bool operator==(const TzifType&, const TzifType&) = default;
};

struct TzifData {
  /// Transition instants in POSIX seconds (leap-second corrections removed), strictly ascending.
  std::vector<std::int64_t> times;
  /// For each transition, the index in `types` of the type that starts there.
  std::vector<std::uint8_t> type_after;
  /// At least one type.
  std::vector<TzifType> types;
  /// The POSIX TZ string that governs instants from the last transition on (version 2 and
  /// later); empty when the file has none.
  std::string footer;
};

/// The contents of a TZif file. Version 1 files are read from their 32-bit data, later versions
/// from the 64-bit data that follows it. The error names what is wrong with the file.
std::expected<TzifData, std::string> parse_tzif(std::string_view bytes);

}  // namespace tessaro::core
