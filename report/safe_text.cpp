// Outside text for terminals and for CSV/TSV fields.
#include "report/safe_text.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "core/text.h"

namespace tessaro::report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026, one cell
constexpr std::string_view kAsciiEllipsis = "~";

// Tested on code points, not bytes: bytes 0x80 to 0x9F also occur inside ordinary multi-byte
// characters.
bool is_control(utf8proc_int32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Characters that change the order or the lines of what follows on a terminal.
bool reorders(utf8proc_int32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// Calls visit(code point, its bytes) for each character of valid UTF-8 text.
template <class Visit>
void each_char(std::string_view valid, Visit visit) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  std::size_t i = 0;
  while (i < valid.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(valid.size() - i), &c);
    // Advancing by at least one byte guarantees that the loop ends.
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;  // never after utf8_lossy
    visit(n > 0 ? c : 0xFFFD, valid.substr(i, len));
    i += len;
  }
}

int cells_of(utf8proc_int32_t c) { return c < 0x7F ? (c >= 0x20 ? 1 : 0) : utf8proc_charwidth(c); }

}  // namespace

std::string terminal_text(std::string_view text, Charset charset) {
  const std::string valid = core::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  const bool ascii = charset == Charset::Ascii;
  each_char(valid, [&](utf8proc_int32_t c, std::string_view bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x100 && is_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (reorders(c) || (ascii && c >= 0x80 && c <= 0xFFFF)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (ascii && c > 0xFFFF) {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", c);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t cells = 0;
  bool ascii = true;
  for (const char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // One byte is one cell here because terminal_text has already turned control characters into
  // printable escapes.
  if (ascii) return text.size();
  each_char(text, [&](utf8proc_int32_t c, std::string_view) { cells += static_cast<std::size_t>(cells_of(c)); });
  return cells;
}

std::string fit_cells(std::string_view text, std::size_t cells, Charset charset) {
  if (display_width(text) <= cells) return std::string(text);
  if (cells == 0) return {};
  std::string out;
  std::size_t used = 0;
  std::size_t escape = 0;  // bytes of an escape still to come after its backslash
  bool full = false;
  // An escape (terminal_text writes every backslash as one) goes whole or not at all.
  const auto escape_length = [&text](std::size_t at) -> std::size_t {
    if (at + 1 >= text.size()) return 1;
    switch (text[at + 1]) {
      case 'x': return 4;
      case 'u': return 6;
      case 'U': return 10;
      default: return 2;
    }
  };
  std::size_t at = 0;
  each_char(text, [&](utf8proc_int32_t c, std::string_view bytes) {
    const std::size_t here = at;
    at += bytes.size();
    if (full) return;
    if (escape > 0) {
      --escape;
      out.append(bytes);
      return;
    }
    std::size_t w = static_cast<std::size_t>(cells_of(c));
    if (c == '\\') w = escape_length(here);
    if (used + w > cells - 1) {
      full = true;
      return;
    }
    used += w;
    if (c == '\\') escape = w - 1;
    out.append(bytes);
  });
  out += charset == Charset::Ascii ? kAsciiEllipsis : kEllipsis;
  return out;
}

std::string field_text(std::string_view text) {
  const std::string valid = core::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  each_char(valid, [&](utf8proc_int32_t c, std::string_view bytes) {
    // Comes before the control test, which would match these too. A "\r\n" pair becomes two
    // spaces.
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (is_control(c)) {
      out += kReplacement;
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string tsv_field_text(std::string_view text) {
  const std::string valid = core::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  each_char(valid, [&](utf8proc_int32_t c, std::string_view bytes) {
    switch (c) {
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\\': out += "\\\\"; return;
      default: break;
    }
    if (is_control(c)) {
      out += kReplacement;
    } else {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace tessaro::report
