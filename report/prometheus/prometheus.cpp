// The text exposition format's escaping and layout; values in their shortest round-trip form.
#include "report/prometheus/prometheus.h"

#include <charconv>
#include <cmath>

#include "core/text.h"
#include "report/safe_text.h"

namespace tessaro::report {
namespace {

void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// Printable ASCII needs no more than the format's own escapes (the usual names); a backslash
// is doubled as the table shows it, so that no name reads as an escape of a control character.
bool printable_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\') return false;
  return true;
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
  if (printable_ascii(value)) return append_escaped(out, value, true);
  append_escaped(out, terminal_text(value), true);
}

void append_sample_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
  } else {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
  }
}

void append_sample_value(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void Exposition::family(std::string_view name, std::string_view help, MetricType type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, core::utf8_lossy(help), false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += type == MetricType::Counter ? " counter\n" : " gauge\n";
}

void Exposition::label(std::string_view name, std::int64_t value) {
  open_label(name);
  append_sample_value(out_, value);
  out_ += '"';
}

}  // namespace tessaro::report
