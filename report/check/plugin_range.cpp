// The guidelines' range grammar: [@][start:]end, start "~" for minus infinity, an empty end for
// infinity; plain decimal numbers, each optionally followed by "%".
#include "report/check/plugin_range.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "core/numbers.h"

namespace tessaro::report {
namespace {

struct Bound {
  double value = 0;
  bool percent = false;
};

// A plain decimal number ("-1", "2.5", "90") with an optional "%".
std::optional<Bound> parse_bound(std::string_view text) {
  Bound b;
  if (text.ends_with('%')) {
    b.percent = true;
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;  // no exponent, inf or hex
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), b.value);
  if (ec != std::errc{} || p != text.data() + text.size() || !std::isfinite(b.value)) return std::nullopt;
  return b;
}

void append_number(std::string& out, double v) {
  if (std::isinf(v)) return;
  core::append_plain_double(out, v);
}

}  // namespace

std::string PluginRange::text() const {
  if (inside && std::isinf(start) && start > 0) return "";  // never_alerts
  std::string out = inside ? "@" : "";
  if (std::isinf(start)) {
    out += "~:";
  } else if (start != 0 || std::isinf(end)) {
    append_number(out, start);
    out += ':';
  }
  append_number(out, end);
  return out;
}

std::expected<PluginRange, std::string> parse_plugin_range(std::string_view text) {
  const std::string_view original = text;
  const auto invalid = [&original](std::string_view why) {
    return std::unexpected("invalid range '" + std::string(original) + "': " + std::string(why));
  };
  PluginRange r;
  if (text.starts_with('@')) {
    r.inside = true;
    text.remove_prefix(1);
  }
  std::string_view start_text;
  std::string_view end_text = text;
  const std::size_t colon = text.find(':');
  const bool has_start = colon != std::string_view::npos;
  if (has_start) {
    start_text = text.substr(0, colon);
    end_text = text.substr(colon + 1);
  }
  std::optional<bool> percent;
  const auto agree = [&percent](bool p) {
    if (percent && *percent != p) return false;
    percent = p;
    return true;
  };
  if (has_start) {
    if (start_text == "~") {
      r.start = -std::numeric_limits<double>::infinity();
    } else {
      const auto b = parse_bound(start_text);
      if (!b) return invalid("the start is not a number or ~");
      r.start = b->value;
      agree(b->percent);
    }
  }
  if (end_text.empty()) {
    if (!has_start) return invalid("it is empty");
  } else {
    const auto b = parse_bound(end_text);
    if (!b) return invalid("the end is not a number");
    r.end = b->value;
    if (!agree(b->percent)) return invalid("either both ends are shares (with %) or neither");
  }
  if (r.start > r.end) return invalid("the start is above the end");
  r.percent = percent.value_or(false);
  return r;
}

PluginRange at_least(double n, bool percent) {
  PluginRange r;
  r.start = n;
  r.inside = true;
  r.percent = percent;
  return r;
}

PluginRange never_alerts() {
  PluginRange r;
  r.start = std::numeric_limits<double>::infinity();
  r.inside = true;
  return r;
}

}  // namespace tessaro::report
