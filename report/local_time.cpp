// Local date and time from an instant and a zone span; the civil date by days-from-civil arithmetic.
#include "report/local_time.h"

#include <fmt/format.h>

#include "core/numbers.h"

namespace tessaro::report {
namespace {

// Floor division, so instants before 1970 land on the right day.

// The proleptic Gregorian date of a day number counted from 1970-01-01.
void civil_from_days(std::int64_t z, LocalTime& t) {
  z += 719468;
  const std::int64_t era = core::floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  t.day = doy - (153 * mp + 2) / 5 + 1;
  t.month = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2);
}

}  // namespace

LocalClock::LocalClock(ZoneLookup lookup) : lookup_(std::move(lookup)) {}

LocalTime LocalClock::at(std::int64_t instant) const {
  if (lookup_ && (!known_ || instant < span_.begin || instant >= span_.end)) {
    span_ = lookup_(instant);
    known_ = true;
  }
  LocalTime t;
  t.offset = lookup_ ? span_.offset : 0;
  // An instant near the ends of the 64-bit range keeps its UTC reading rather than overflowing.
  std::int64_t local = instant;
  if (__builtin_add_overflow(instant, std::int64_t{t.offset}, &local)) {
    local = instant;
    t.offset = 0;
  }
  const std::int64_t days = core::floor_div(local, 86400);
  const std::int64_t secs = local - days * 86400;
  civil_from_days(days, t);
  t.hour = static_cast<unsigned>(secs / 3600);
  t.minute = static_cast<unsigned>(secs / 60 % 60);
  t.second = static_cast<unsigned>(secs % 60);
  return t;
}

namespace {

// Two digits (a value below 100); a history writes a few per bucket, so no formatting library.
void two_digits(std::string& out, std::int64_t v) {
  const char d[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  out.append(d, 2);
}

}  // namespace

void append_date(std::string& out, const LocalTime& t) {
  if (t.year >= 0 && t.year <= 9999) {
    two_digits(out, t.year / 100);
    two_digits(out, t.year % 100);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", t.year);
  }
  out += '-';
  two_digits(out, t.month);
  out += '-';
  two_digits(out, t.day);
}

void append_clock(std::string& out, const LocalTime& t, bool seconds) {
  two_digits(out, t.hour);
  out += ':';
  two_digits(out, t.minute);
  if (seconds) {
    out += ':';
    two_digits(out, t.second);
  }
}

void append_offset(std::string& out, std::int32_t offset) {
  const std::int64_t a = offset < 0 ? -std::int64_t{offset} : offset;
  out += offset < 0 ? '-' : '+';
  if (a / 3600 < 100) {
    two_digits(out, a / 3600);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", a / 3600);
  }
  out += ':';
  two_digits(out, a / 60 % 60);
}

void append_local_time(std::string& out, const LocalTime& t) {
  append_date(out, t);
  out += ' ';
  append_clock(out, t, t.second != 0);
  out += ' ';
  append_offset(out, t.offset);
}

void append_iso8601(std::string& out, const LocalTime& t) {
  append_date(out, t);
  out += 'T';
  append_clock(out, t, true);
  append_offset(out, t.offset);
}

std::string length_text(std::int64_t seconds) {
  if (seconds <= 0) return fmt::format("{}s", seconds);
  std::string out;
  const std::int64_t parts[][2] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (const auto& [size, letter] : parts) {
    if (seconds >= size) {
      fmt::format_to(std::back_inserter(out), "{}{}", seconds / size, static_cast<char>(letter));
      seconds %= size;
    }
  }
  return out;
}

}  // namespace tessaro::report
