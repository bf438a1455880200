// Number parsing and positional float formatting.
#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tessaro::core {

std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;  // "+-5"
  }
  if (t.empty() || (t.front() == '-' && t.size() == 1)) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

namespace {

// Whole numbers of up to this many digits are below 2^53, so every one of them is a double.
constexpr std::size_t kExactDigits = 15;

}  // namespace

std::optional<double> parse_f64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  // Most database values are whole numbers: up to 15 digits they are exact as doubles, so the
  // digits' value is the nearest double, as the general reader would find far more slowly.
  if (t.size() <= kExactDigits) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') whole = whole * 10 + static_cast<std::uint64_t>(t[i++] - '0');
    if (i == t.size()) return negative ? -static_cast<double>(whole) : static_cast<double>(whole);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: read it as a decimal reader does (to infinity or to zero). The
    // program never sets a locale, so strtod reads the same syntax as from_chars.
    v = std::strtod(std::string(t).c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

void append_plain_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];  // enough for the longest fixed form of a double
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string format_plain_double(double value) {
  std::string s;
  append_plain_double(s, value);
  return s;
}

}  // namespace tessaro::core
