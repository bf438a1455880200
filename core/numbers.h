// Locale-free number reading and writing shared by the configuration, the SQL builders and the
// value decoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::core {

/// Optional "+" or "-", then one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);
/// Optional "+", then one or more ASCII digits, nothing else, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_u64(std::string_view text);
/// A decimal floating-point number (optional sign, digits, fraction, exponent; "inf", "nan").
std::optional<double> parse_f64(std::string_view text);

/// a / b rounded toward negative infinity (b > 0 or b < 0; not 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

/// a + b wrapped around in 64-bit two's complement (no undefined behaviour on overflow).
constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

/// std::round(v) (halves away from zero, the sign of a zero kept) without the library call for the
/// values below 2^52 that figures are: an integer conversion and one exact subtraction.
inline double round_half_away(double v) {
  if (!(std::fabs(v) < 4503599627370496.0)) return std::round(v);    // 2^52 and beyond, NaN
  const auto t = static_cast<double>(static_cast<std::int64_t>(v));  // toward zero
  const double rest = v - t;                                         // exact below 2^52
  const double r = rest >= 0.5 ? t + 1 : rest <= -0.5 ? t - 1 : t;
  return r == 0 ? std::copysign(0.0, v) : r;
}

/// Shortest digits that read back as the same double, in positional notation, without a fraction
/// part when integral ("3", "0.0000001", "0.9"); "NaN", "inf" and "-inf" for the special values.
std::string format_plain_double(double value);
void append_plain_double(std::string& out, double value);

}  // namespace tessaro::core
