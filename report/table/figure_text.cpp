// Fixed-point, IEC and percent texts of figures, with std::to_chars (locale-free, exact rounding).
#include "report/table/figure_text.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/numbers.h"

namespace tessaro::report {

void append_fixed(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  // The usual figures (below 10^15 once scaled): the value scaled, rounded half away from zero,
  // and written as an integer with the point put in; the general form is far slower.
  static constexpr double kScale[] = {1, 10, 100, 1000};
  if (decimals >= 0 && decimals <= 3 && std::fabs(value) * kScale[decimals] < 1e15) {
    const auto scaled = static_cast<std::int64_t>(core::round_half_away(value * kScale[decimals]));
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, scaled < 0 ? -scaled : scaled).ptr;
    std::size_t digits = static_cast<std::size_t>(end - buf);
    if (scaled < 0) out += '-';
    const auto point = static_cast<std::size_t>(decimals);
    if (digits <= point) {  // 0.05 -> "0" then "05"
      out += "0.";
      out.append(point - digits, '0');
      out.append(buf, digits);
      return;
    }
    out.append(buf, digits - point);
    if (point > 0) {
      out += '.';
      out.append(buf + digits - point, point);
    }
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) {  // beyond 64 characters: far outside any figure; shown in full precision
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string_view::npos) text.remove_prefix(1);
  out += text;
}

void append_iec(std::string& out, double bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (!std::isfinite(bytes)) bytes = 0;
  double v = bytes;
  std::size_t unit = 0;
  int decimals = 0;
  for (;;) {
    const double a = std::fabs(v);
    decimals = unit == 0 || a >= 9.95 ? 0 : 1;
    // The value as it will be rounded decides whether it still fits below 1000 of this unit.
    const double shown = decimals == 0 ? core::round_half_away(a) : core::round_half_away(a * 10) / 10;
    if (shown < 1000 || unit + 1 == kUnits.size()) break;
    v /= 1024;
    ++unit;
  }
  append_fixed(out, v, decimals);
  out += ' ';
  out += kUnits[unit];
}

void append_share(std::string& out, double percent) { append_fixed(out, std::floor(percent), 0); }

}  // namespace tessaro::report
