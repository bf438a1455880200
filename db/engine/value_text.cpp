// Locale-free text forms of integer, float and decimal database values.
#include "db/engine/value_text.h"

#include <charconv>

#include "core/numbers.h"

namespace tessaro::db {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void append_integer_text(std::string& out, std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string integer_text(std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void append_float_text(std::string& out, double value) { core::append_plain_double(out, value); }

std::string float_text(double value) { return core::format_plain_double(value); }

bool append_float_text_from_client(std::string& out, std::string_view text) {
  auto value = core::parse_f64(text);
  if (!value) return false;
  append_float_text(out, *value);
  return true;
}

bool append_decimal_text(std::string& out, std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty()) return false;
  if (dot != std::string_view::npos && fraction.empty()) return false;
  bool zero = true;
  for (std::string_view part : {whole, fraction}) {
    for (char c : part) {
      if (!is_digit(c)) return false;
      if (c != '0') zero = false;
    }
  }
  if (negative && !zero) out += '-';
  out += text;
  return true;
}

}  // namespace tessaro::db
