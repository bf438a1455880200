// Builds TZif files byte by byte for tests: version 1 (32-bit data only) or version 2 and later
// (a 32-bit block, a 64-bit block and a footer line).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::core::test_support {

struct TzifSpec {
  char version = '2';  // '\0' for version 1
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> type_after;
  struct Type {
    std::int32_t offset;
    bool is_dst;
    std::uint8_t abbreviation;  // index into chars
  };
  std::vector<Type> types;
  std::string chars;  // abbreviations, each ending in '\0'
  std::vector<std::pair<std::int64_t, std::int32_t>> leaps;
  std::string footer;  // without the surrounding line feeds
};

inline void put(std::string& out, std::int64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}

inline std::string tzif_block(const TzifSpec& s, int time_size) {
  std::string out = "TZif";
  out.push_back(s.version);
  out.append(15, '\0');
  const std::size_t counts[] = {0, 0, s.leaps.size(), s.times.size(), s.types.size(), s.chars.size()};
  for (const std::size_t c : counts) put(out, static_cast<std::int64_t>(c), 4);
  for (const std::int64_t t : s.times) put(out, t, time_size);
  for (const std::uint8_t i : s.type_after) out.push_back(static_cast<char>(i));
  for (const auto& t : s.types) {
    put(out, t.offset, 4);
    out.push_back(t.is_dst ? 1 : 0);
    out.push_back(static_cast<char>(t.abbreviation));
  }
  out += s.chars;
  for (const auto& [at, correction] : s.leaps) {
    put(out, at, time_size);
    put(out, correction, 4);
  }
  return out;
}

/// The file for spec. Version 2+ files carry the same table in both blocks (the 32-bit block
/// holding the times truncated, which a reader of the 64-bit block never looks at).
inline std::string tzif_file(const TzifSpec& s) {
  if (s.version == '\0') return tzif_block(s, 4);
  return tzif_block(s, 4) + tzif_block(s, 8) + "\n" + s.footer + "\n";
}

}  // namespace tessaro::core::test_support
