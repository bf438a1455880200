// Turns the time options into a window of epoch seconds and the bucket width into seconds.
#include "cli/time_range.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "core/time_zone.h"
#include "core/zone_choice.h"

namespace tessaro::cli {
namespace {

using core::RunError;
using core::RunResult;

constexpr const char* kEmptyNumber = "cannot parse integer from empty string";
constexpr const char* kNumberTooLarge = "number too large to fit in target type";
constexpr const char* kAmbiguous = "Ambiguous local time";
constexpr std::int64_t kDay = 86400;

RunError invalid_period(std::string_view text) { return RunError::plain("Invalid period: " + std::string(text)); }

std::int64_t unit_seconds(char c) {
  switch (c) {
    case 'd': return 86400;
    case 'h': return 3600;
    case 'm': return 60;
    case 's': return 1;
    default: return 0;
  }
}

// Reads a run of ASCII digits; the only failures are an empty run and a value beyond int64.
RunResult<std::int64_t> read_number(std::string_view digits) {
  if (digits.empty()) return std::unexpected(RunError::plain(kEmptyNumber));
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc{} || p != digits.data() + digits.size()) {
    return std::unexpected(RunError::plain(kNumberTooLarge));
  }
  return v;
}

// The whole UTF-8 character at byte i, or the single byte when it does not start a valid one.
std::string_view char_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  if (n > 1 && (i + n > text.size() || !core::is_utf8(text.substr(i, n)))) n = 1;
  return text.substr(i, n);
}

// Adds amount * unit to total; false when the result leaves the int64 range.
bool accumulate(std::int64_t& total, std::int64_t amount, std::int64_t unit) {
  std::int64_t part = 0;
  if (__builtin_mul_overflow(amount, unit, &part)) return false;
  return !__builtin_add_overflow(total, part, &total);
}

// The local time of an instant, in seconds since 1970-01-01 00:00 local time.
std::int64_t to_local(const core::TimeZone* zone, std::int64_t instant) {
  return zone == nullptr ? instant : zone->to_local(instant);
}

// The instant of a local time; a time skipped or repeated by a clock change has no single
// instant and is refused.
RunResult<std::int64_t> to_instant(const core::TimeZone* zone, std::int64_t local) {
  if (zone == nullptr) return local;
  const core::LocalResolution r = zone->resolve(local);
  if (r.kind != core::LocalResolution::Kind::Unique) return std::unexpected(RunError::plain(kAmbiguous));
  return r.instant;
}

// Local midnight of the current local date shifted by day_offset days. When that midnight is
// skipped or repeated by a clock change the day has no single start, and like a typed local
// time it fails with the ambiguity message rather than guessing an instant.
RunResult<std::int64_t> local_midnight(const TimeContext& ctx, int day_offset) {
  const auto zone = ctx.zone();
  if (!zone) return std::unexpected(zone.error());
  const std::int64_t local = to_local(*zone, ctx.now());
  const std::int64_t today = local / kDay - (local % kDay < 0 ? 1 : 0);
  return to_instant(*zone, (today + day_offset) * kDay);
}

// One strftime-style format matched against the whole text.
bool parse_local(const std::string& text, const char* format, date::local_seconds& out) {
  std::istringstream in{text};
  in >> date::parse(format, out);
  return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

}  // namespace

TimeContext::TimeContext()
    : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count()) {}

TimeContext::TimeContext(std::int64_t now) : now_(now) {}

TimeContext::TimeContext(std::int64_t now, const core::TimeZone* zone) : now_(now), zone_resolved_(true), zone_(zone) {}

RunResult<const core::TimeZone*> TimeContext::zone() const {
  if (!zone_resolved_) {
    zone_resolved_ = true;
    // TZ is the caller's own setting; an unknown name falls through to the system zone.
    if (auto chosen = core::choose_zone(std::getenv("TZ"), core::ZoneSources{})) {
      auto loaded = core::load_time_zone(chosen->path, std::move(chosen->name));
      zone_failed_ = !loaded.has_value();
      if (loaded) zone_ = (loaded_ = std::make_shared<const core::TimeZone>(std::move(*loaded))).get();
    }
  }
  // A zone whose file cannot be read leaves no way to place a local time.
  if (zone_failed_) return std::unexpected(RunError::plain(kAmbiguous));
  return zone_;
}

RunResult<LocalTime> TimeContext::local_time(std::int64_t instant) const {
  const auto zone = this->zone();
  if (!zone) return std::unexpected(zone.error());
  if (*zone == nullptr) return LocalTime{instant, 0, false, "UTC"};
  const core::ZoneOffset o = (*zone)->offset_at(instant);
  return LocalTime{(*zone)->to_local(instant), o.offset, o.is_dst, o.abbreviation};
}

RunResult<std::int64_t> parse_duration(std::string_view text) {
  auto total = parse_duration_or_zero(text);
  if (total && *total == 0) return std::unexpected(invalid_period(text));
  return total;
}

RunResult<std::int64_t> parse_duration_or_zero(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid_period(text));
  std::int64_t total = 0;
  std::size_t digits_start = 0;
  std::size_t digits_len = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (digits_len == 0) digits_start = i;
      ++digits_len;
      continue;
    }
    auto amount = read_number(text.substr(digits_start, digits_len));
    if (!amount) {
      return std::unexpected(
          RunError::with_context("Invalid period: " + std::string(text), std::move(amount.error().message)));
    }
    digits_len = 0;
    const std::int64_t unit = unit_seconds(c);
    if (unit == 0) {
      return std::unexpected(
          RunError::plain("Unknown period unit '" + std::string(char_at(text, i)) + "' in " + std::string(text)));
    }
    // The grammar leaves the sum unbounded; a total beyond int64 is refused, not wrapped.
    if (!accumulate(total, *amount, unit)) return std::unexpected(invalid_period(text));
  }
  if (digits_len > 0) {
    auto amount = read_number(text.substr(digits_start, digits_len));
    if (!amount) return std::unexpected(std::move(amount.error()));
    if (!accumulate(total, *amount, 60)) return std::unexpected(invalid_period(text));
  }
  return total;
}

RunResult<TimeRange> parse_period(std::string_view text, const TimeContext& ctx) {
  const std::string norm = core::to_lower(core::trim(text));
  if (norm == "today") {
    auto midnight = local_midnight(ctx, 0);
    if (!midnight) return std::unexpected(std::move(midnight.error()));
    return TimeRange{*midnight, ctx.now()};
  }
  if (norm == "yesterday") {
    auto start = local_midnight(ctx, -1);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = local_midnight(ctx, 0);
    if (!end) return std::unexpected(std::move(end.error()));
    return TimeRange{*start, *end};
  }
  auto length = parse_duration(norm);
  if (!length) return std::unexpected(std::move(length.error()));
  std::int64_t from = 0;
  if (__builtin_sub_overflow(ctx.now(), *length, &from)) { return std::unexpected(invalid_period(norm)); }
  return TimeRange{from, ctx.now()};
}

std::optional<std::int64_t> contract_local_time(const std::string& trimmed) {
  // A dash right after two characters means a two-digit year (24-03-01).
  const bool two_digit_year = trimmed.find('-') == 2;
  static constexpr std::array<const char*, 3> kFourDigit{"%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"};
  static constexpr std::array<const char*, 3> kTwoDigit{"%y-%m-%d %H:%M", "%y-%m-%d %H:%M:%S", "%y-%m-%d"};
  date::local_seconds local{};
  bool matched = false;
  for (const char* format : two_digit_year ? kTwoDigit : kFourDigit) {
    if (parse_local(trimmed, format, local)) {
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  if (two_digit_year) {
    // The library reads 69 as 1969; two-digit years 00-69 mean 2000-2069.
    const auto day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    if (ymd.year() == date::year{1969}) {
      ymd += date::years{100};
      local = date::local_days{ymd} + (local - day);
    }
  }
  return local.time_since_epoch().count();
}

RunResult<std::int64_t> parse_datetime(std::string_view text, const TimeContext& ctx) {
  const std::string trimmed{core::trim(text)};
  try {
    const auto local = contract_local_time(trimmed);
    if (!local) {
      return std::unexpected(RunError::plain("Cannot parse datetime: " + trimmed + ". Expected YYYY-MM-DD [HH:MM]"));
    }
    const auto zone = ctx.zone();
    if (!zone) return std::unexpected(zone.error());
    return to_instant(*zone, *local);
  } catch (const std::exception&) { return std::unexpected(RunError::plain(kAmbiguous)); }
}

RunResult<TimeRange> build_time_range(const std::optional<std::string>& period, const std::optional<std::string>& from,
                                      const std::optional<std::string>& to, std::string_view default_period,
                                      const TimeContext& ctx, DateTimeReader read) {
  if (period) return parse_period(*period, ctx);
  if (!from && !to) return parse_period(default_period, ctx);
  const auto parse = [&](const std::string& text, std::string_view option) {
    return read ? read(text, option, ctx) : parse_datetime(text, ctx);
  };
  // --to first, so that when both texts are bad the message concerns --to.
  std::int64_t end = ctx.now();
  if (to) {
    auto parsed = parse(*to, "--to");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    end = *parsed;
  }
  std::int64_t start = 0;
  if (from) {
    auto parsed = parse(*from, "--from");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    start = *parsed;
  } else {
    auto length = parse_duration(default_period);
    if (!length) return std::unexpected(std::move(length.error()));
    if (__builtin_sub_overflow(end, *length, &start)) { return std::unexpected(invalid_period(default_period)); }
  }
  if (start < end) return TimeRange{start, end};
  return std::unexpected(
      RunError::plain("--from (" + std::to_string(start) + ") must be before --to (" + std::to_string(end) + ")"));
}

std::optional<std::string> join_words(const std::optional<std::vector<std::string>>& words) {
  if (!words) return std::nullopt;
  std::string joined;
  for (const std::string& w : *words) {
    if (&w != &words->front()) joined += ' ';
    joined += w;
  }
  return joined;
}

RunResult<std::int64_t> parse_time_unit(std::string_view text) {
  if (text == "dynamic" || text == "dyn") return kDynamicUnit;
  auto width = parse_duration(text);
  if (!width) {
    return std::unexpected(
        RunError::with_context("Invalid --time-unit value: " + std::string(text), std::move(width.error().message)));
  }
  return *width;
}

std::int64_t choose_time_unit(std::int64_t unit, const TimeRange& range) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(range.to, range.from, &diff)) {
    diff = range.to > range.from ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (unit == kDynamicUnit) {
    // Window length bound (exclusive) and the bucket width for windows below it.
    static constexpr std::array<std::pair<std::int64_t, std::int64_t>, 4> kSteps{{
        {3601, 60},       // up to 1 hour
        {86401, 300},     // up to 1 day
        {604801, 1800},   // up to 7 days
        {2592001, 7200},  // up to 30 days
    }};
    unit = 86400;
    for (const auto& [bound, width] : kSteps) {
      if (diff < bound) {
        unit = width;
        break;
      }
    }
  }
  if (diff >= 1 && unit >= 1) {
    const std::int64_t least = diff / kMaxBuckets + (diff % kMaxBuckets != 0 ? 1 : 0);
    unit = std::max(unit, least);
  }
  return unit;
}

}  // namespace tessaro::cli
