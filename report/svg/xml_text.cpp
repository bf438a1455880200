// One pass over valid UTF-8 (invalid sequences replaced first): markup characters by table, the
// characters XML or a browser would not show as text by their encodings.
#include "report/svg/xml_text.h"

#include <cstdint>

#include "core/text.h"

namespace tessaro::report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint8_t byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The length of the character at `i` of valid UTF-8 text, from its lead byte.
std::size_t char_length(std::uint8_t lead) { return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// C1 controls (U+0080..U+009F: C2 80..C2 9F) and the noncharacters U+FFFE, U+FFFF (EF BF BE/BF).
bool hidden(std::string_view s, std::size_t i, std::size_t len) {
  if (len == 2) return byte(s, i) == 0xC2 && byte(s, i + 1) <= 0x9F;
  return len == 3 && byte(s, i) == 0xEF && byte(s, i + 1) == 0xBF && byte(s, i + 2) >= 0xBE;
}

void append_valid(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (byte(s, i) >= 0x80) {
      const std::size_t len = char_length(byte(s, i));
      if (hidden(s, i, len)) {
        out += kReplacement;
      } else {
        out.append(s, i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n':
      case '\r': out += ' '; break;
      default:
        if (byte(s, i) < 0x20 || c == 0x7F) {
          out += kReplacement;
        } else {
          out += c;
        }
    }
    ++i;
  }
}

}  // namespace

void append_xml_text(std::string& out, std::string_view text) {
  if (core::is_utf8(text)) return append_valid(out, text);
  append_valid(out, core::utf8_lossy(text));
}

}  // namespace tessaro::report
