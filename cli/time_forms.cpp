// The extra date-time forms, read by hand: the fields, their ranges, the offset; the calendar
// arithmetic is the date library's.
#include "cli/time_forms.h"

#include <date/date.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_zone.h"

namespace tessaro::cli {
namespace {

using core::RunError;

// Reads exactly `n` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  at += n;
  return v;
}

bool take(std::string_view text, std::size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

// "Z", or a sign with HH, HHMM or HH:MM, ending the text.
std::optional<std::int32_t> offset_at(std::string_view text, std::size_t at) {
  if (at + 1 == text.size() && text[at] == 'Z') return 0;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at++] == '-' ? -1 : 1;
  const auto hours = digits(text, at, 2);
  if (!hours || *hours > 23) return std::nullopt;
  int minutes = 0;
  if (at < text.size()) {
    take(text, at, ':');
    const auto m = digits(text, at, 2);
    if (!m || *m > 59) return std::nullopt;
    minutes = *m;
  }
  if (at != text.size()) return std::nullopt;
  return sign * (*hours * 3600 + minutes * 60);
}

// "+02:00" for people: as the table writes offsets.
std::string offset_text(std::int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::optional<std::int64_t> epoch(std::string_view text) {
  if (text.size() < 2 || text[0] != '@') return std::nullopt;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data() + 1, end, v);
  if (ec != std::errc{} || p != end) return std::nullopt;
  return v;
}

RunError unreadable(std::string_view option, std::string_view text) {
  return RunError::plain(
      fmt::format("{} {}: not a date-time; expected YYYY-MM-DD [HH:MM[:SS]] (a T or a space before the time), "
                  "optionally an offset (Z, +02:00, -0500), or @EPOCH",
                  option, text));
}

// A local time the zone's clocks skip or repeat: the offset that names each instant.
RunError unsettled(std::string_view option, std::string_view text, const core::TimeZone& zone,
                   const core::LocalResolution& r, std::int64_t local) {
  const auto before = static_cast<std::int32_t>(local - r.instant);  // the offset the instant was read with
  if (r.kind == core::LocalResolution::Kind::Nonexistent) {
    return RunError::plain(
        fmt::format("{} {}: that local time does not exist in {} (the clocks skip it); give the offset, "
                    "for example '{} {}'",
                    option, text, zone.name(), text, offset_text(before)));
  }
  const std::int32_t after = zone.offset_at(zone.offset_at(r.instant).until).offset;
  return RunError::plain(
      fmt::format("{} {}: that local time occurs twice in {} (the clocks go back); give the offset: '{} {}' for the "
                  "first, '{} {}' for the second",
                  option, text, zone.name(), text, offset_text(before), text, offset_text(after)));
}

}  // namespace

std::optional<TypedTime> read_typed_time(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !take(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !take(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day) return std::nullopt;
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t seconds = date::sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400};
  if (at == text.size()) return TypedTime{seconds, std::nullopt};
  if (!take(text, at, 'T') && !take(text, at, ' ')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || *hour > 23 || !take(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59) return std::nullopt;
  int second = 0;
  if (take(text, at, ':')) {
    const auto s = digits(text, at, 2);
    if (!s || *s > 59) return std::nullopt;
    second = *s;
  }
  seconds += *hour * 3600 + *minute * 60 + second;
  if (at == text.size()) return TypedTime{seconds, std::nullopt};
  take(text, at, ' ');
  const auto offset = offset_at(text, at);
  if (!offset) return std::nullopt;
  return TypedTime{seconds, *offset};
}

core::RunResult<std::int64_t> people_datetime(std::string_view text, std::string_view option, const TimeContext& ctx) {
  const std::string trimmed{core::trim(text)};
  if (const auto instant = epoch(trimmed)) return *instant;
  std::optional<TypedTime> typed;
  try {
    // The contract's own forms read as they always have; then ISO 8601 and the table's form.
    if (const auto local = contract_local_time(trimmed)) typed = TypedTime{*local, std::nullopt};
  } catch (const std::exception&) {}
  if (!typed) typed = read_typed_time(trimmed);
  if (!typed) return std::unexpected(unreadable(option, trimmed));
  if (typed->offset) return typed->local - *typed->offset;
  const auto zone = ctx.zone();
  if (!zone) return std::unexpected(zone.error());
  if (*zone == nullptr) return typed->local;
  const core::LocalResolution r = (*zone)->resolve(typed->local);
  if (r.kind == core::LocalResolution::Kind::Unique) return r.instant;
  return std::unexpected(unsettled(option, trimmed, **zone, r, typed->local));
}

}  // namespace tessaro::cli
