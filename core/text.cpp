// UTF-8 helpers. Validation follows the standard maximal-subpart rule, so error positions and
// replacement characters match what other UTF-8 decoders report.
#include "core/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace tessaro::core {
namespace {

// True for bytes 0x80 to 0xBF, which continue a character and never start one. The backward scans
// below step over them to reach a character's first byte.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one sequence at i. Returns its length, or 0 with err_len set (0 = cut short).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t* out, std::size_t* err_len) {
  // char may be signed, and bytes from 0x80 up would then compare as negative numbers without this
  // cast.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = b(i);
  if (first < 0x80) {
    if (out) *out = first;
    return 1;
  }
  std::size_t width = 0;
  // 0xC0 and 0xC1 could only begin overlong ASCII, and 0xF5 and above would pass U+10FFFF. Those
  // and stray continuation bytes keep width 0 and fail as one bad byte.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  if (width == 0) {
    *err_len = 1;
    return 0;
  }
  if (i + 1 >= s.size()) {
    *err_len = 0;
    return 0;
  }
  const unsigned char second = b(i + 1);
  bool second_ok = false;
  switch (width) {
    case 2: second_ok = is_cont(second); break;
    case 3:
      // The second byte alone rules out the remaining bad forms: after 0xE0 or 0xF0 a low value
      // would be overlong, after 0xED a high one would be a surrogate, after 0xF4 a high one would
      // pass U+10FFFF.
      second_ok = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
                  : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                    : is_cont(second);
      break;
    default:
      second_ok = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
                  : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                    : is_cont(second);
      break;
  }
  // Only the lead byte is rejected, so the caller decodes the second byte afresh. ED A0 80
  // therefore yields three errors of one byte.
  if (!second_ok) {
    *err_len = 1;
    return 0;
  }
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) {
      *err_len = 0;
      return 0;
    }
    // The k bytes before this one formed a good start, so they count as one error: E2 82 followed
    // by x gives 2, and x is decoded next.
    if (!is_cont(b(i + k))) {
      *err_len = k;
      return 0;
    }
  }
  if (out) {
    // The shift leaves just the lead byte's payload bits: 0x1F, 0x0F or 0x07 for widths 2, 3 and
    // 4. For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t c = first & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) c = (c << 6) | (b(i + k) & 0x3F);
    *out = c;
  }
  return width;
}

// Does not check c, so the caller must pass a valid code point. For example, 0x3C2 becomes 0xC0 |
// 0x0F and 0x80 | 0x02, the bytes CF 82.
void append_utf8(std::string& o, char32_t c) {
  if (c < 0x80) {
    o += static_cast<char>(c);
  } else if (c < 0x800) {
    o += static_cast<char>(0xC0 | (c >> 6));
    o += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    o += static_cast<char>(0xE0 | (c >> 12));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (c >> 18));
    o += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Case mappings and letter classes come from utf8proc's tables, the same Unicode version the
// table writer measures widths with, and never from the process locale.
char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// A letter is a character of the general category L (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

}  // namespace

std::string Utf8Error::text() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t err = 0;
    const std::size_t n = decode_one(s, i, nullptr, &err);
    // decode_one's 0 for a cut-short sequence becomes an empty error_len, which text() words as
    // incomplete.
    if (n == 0) return Utf8Error{i, err == 0 ? std::nullopt : std::optional<std::size_t>(err)};
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t err = 0;
    const std::size_t n = decode_one(s, i, nullptr, &err);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // A cut-short sequence reaches the end of the input, so one replacement covers all that is
    // left. Otherwise err is at least 1, which keeps the loop moving.
    i += (err == 0) ? s.size() - i : err;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and it exists because shorter texts have already
  // returned. If it continues a character, the cut would split that character, so it moves back to
  // the lead byte.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_cont(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = 0;
    std::size_t err = 0;
    const std::size_t n = decode_one(t, i, &c, &err);
    // An invalid byte counts as text and ends the trimming.
    if (n == 0 || !is_unicode_space(c)) break;
    i += n;
  }
  return t.substr(i);
}

std::string_view trim_end(std::string_view t) {
  std::size_t end = t.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_cont(static_cast<unsigned char>(t[start]))) --start;
    char32_t c = 0;
    std::size_t err = 0;
    const std::size_t n = decode_one(t, start, &c, &err);
    // The decoded character must reach exactly to end. In a space followed by a stray 0x80, start
    // lands on the space but n is 1, not 2, so nothing is trimmed.
    if (n != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return t.substr(0, end);
}

std::string_view trim(std::string_view t) { return trim_end(trim_start(t)); }

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t err = 0;
    const std::size_t n = decode_one(s, i, &c, &err);
    if (n == 0) {  // keep invalid bytes untouched
      out += s[i++];
      continue;
    }
    // Handled apart because lower_char can return just one character.
    if (c == 0x130) {
      out += "i\xCC\x87";  // capital I with dot above lower-cases to i + combining dot
    } else if (c == 0x3A3) {
      // Capital sigma becomes final sigma at the end of a word.
      bool before = false;
      // Both neighbours are read from the input, and only the adjacent character on either side
      // counts. At an edge of the text, or beside invalid bytes, there is no letter, so a lone
      // sigma takes the ordinary form.
      if (i > 0) {
        std::size_t p = i - 1;
        while (p > 0 && is_cont(static_cast<unsigned char>(s[p]))) --p;
        char32_t pc = 0;
        std::size_t e2 = 0;
        before = decode_one(s, p, &pc, &e2) > 0 && is_letter(pc);
      }
      bool after = false;
      if (i + n < s.size()) {
        char32_t nc = 0;
        std::size_t e2 = 0;
        after = decode_one(s, i + n, &nc, &e2) > 0 && is_letter(nc);
      }
      append_utf8(out, (before && !after) ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      append_utf8(out, lower_char(c));
    }
    i += n;
  }
  return out;
}

// Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays valid and keeps its
// length.
std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

// Folds byte by byte without copying; non-ASCII letters must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace tessaro::core
