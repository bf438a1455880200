// Helpers shared by the fuzz targets: splitting an input into words and checking the properties
// every target asserts (a finding aborts with a short description, which libFuzzer reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::fuzz {

/// Stops the run on a broken property; libFuzzer saves the input as a crash.
[[noreturn]] inline void finding(std::string_view what, std::string_view detail = {}) {
  const std::string text = "FINDING: " + std::string(what) + "\n  " + std::string(detail) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

inline void expect(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) finding(what, detail);
}

/// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The input cut at every NUL byte (as the kernel hands over a command line), at most `max` words.
inline std::vector<std::string> split_words(std::string_view text, std::size_t max = 64) {
  std::vector<std::string> words;
  while (words.size() < max) {
    const auto nul = text.find('\0');
    words.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return words;
}

/// Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), written
/// apart from the program's own decoder so that the two check each other.
inline bool strict_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c == 0xE0) more = 2, low = 0xA0;
    else if (c == 0xED) more = 2, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) more = 2;
    else if (c == 0xF0) more = 3, low = 0x90;
    else if (c == 0xF4) more = 3, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) more = 3;
    else return false;
    if (s.size() - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

/// A document the program writes: valid UTF-8 and exactly one JSON value to a strict reader.
inline nlohmann::json parse_document(std::string_view doc) {
  expect(strict_utf8(doc), "document is not valid UTF-8", doc);
  try {
    return nlohmann::json::parse(doc);
  } catch (const std::exception& e) { finding("document is not JSON", e.what()); }
}

}  // namespace tessaro::fuzz
