// Compact JSON output with a shortest-round-trip float format.
#include "report/json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.h"

namespace tessaro::report {

void append_json_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += '0';
    return;
  }
  // Whole numbers (most limits and counts) print as their integer digits and ".0": the shortest
  // digits of a whole number below 1e15 are its own. Negative zero keeps its sign below.
  if (std::fabs(d) < 1e15 && d == std::trunc(d) && (d != 0 || !std::signbit(d))) {
    char whole[24];
    auto w = std::to_chars(whole, whole + sizeof whole, static_cast<std::int64_t>(d));
    out.append(whole, w.ptr);
    out += ".0";
    return;
  }
  // Shortest digits in scientific form, then laid out positionally where that reads better.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(r.ptr - p)));
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp10);
  char digits[24];
  int n = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[n++] = *q;
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (kk > 0 && kk <= 16) {
    if (n <= kk) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(kk));
      out += '.';
      out.append(digits + kk, static_cast<std::size_t>(n - kk));
    }
  } else if (kk <= 0 && kk > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

namespace {

// Bytes that are copied as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;      // start of the current run of bytes that are copied as they are
  std::size_t checked = 0;  // the bytes before this offset are known to be valid UTF-8
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) continue;
    if (c >= 0x80) {
      if (i < checked) continue;
      // Texts come from anywhere (arguments, helpers, the database, files): each invalid
      // sequence becomes one U+FFFD, the maximal-subpart rule that other decoders follow.
      const auto error = core::utf8_error(s.substr(i));
      if (!error || error->valid_up_to > 0) {
        checked = error ? i + error->valid_up_to : s.size();
        continue;
      }
      out.append(s.data() + run, i - run);
      out += kReplacement;
      run = error->error_len ? i + *error->error_len : s.size();
      i = run - 1;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

JsonKey::JsonKey(std::string_view name) {
  append_json_string(text_, name);
  text_ += ':';
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::value(std::string_view text) {
  separate();
  append_json_string(out_, text);
  need_comma_ = true;
}

void JsonWriter::value(std::int64_t number) {
  separate();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, number);
  out_.append(b, r.ptr);
  need_comma_ = true;
}

void JsonWriter::value_float(double number) {
  separate();
  if (std::isfinite(number)) append_json_double(out_, number);
  else out_ += '0';
  need_comma_ = true;
}

}  // namespace tessaro::report
