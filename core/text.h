// UTF-8 helpers shared by every subsystem: validation with positioned errors, lossy decoding,
// Unicode white-space trimming, Unicode lower-casing and character-boundary cuts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::core {

/// Where decoding stopped: bytes valid before the error and, when the sequence is invalid
/// (not merely cut short), its length in bytes.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  /// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string text() const;
};

/// Nothing when the bytes are valid UTF-8, else the first error.
std::optional<Utf8Error> utf8_error(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

/// Decodes bytes, replacing each maximal invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

/// Unicode White_Space, as used for trimming and splitting.
bool is_unicode_space(char32_t c);

/// Trims Unicode white space from both ends (or one end) of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower(std::string_view text);

/// ASCII-only case folding and comparison.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tessaro::core
