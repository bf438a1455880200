// std offset [dst [offset] [,start[/time],end[/time]]]: names are three or more letters or any
// <quoted> run of letters, digits, '+' and '-'; an offset is [+-]hh[:mm[:ss]] west of Greenwich;
// a missing daylight offset is one hour ahead of standard time; a missing rule is the United
// States' (M3.2.0,M11.1.0), as in the C library. Times of day may be negative or up to 167 hours.
#include "core/posix_tz.h"

#include <date/date.h>

#include <algorithm>
#include <cctype>

namespace tessaro::core {
namespace {

// The limit for hours in clock_time: one hour short of seven days.
constexpr int kMaxHours = 167;

// Reads the text from left to right without backing up. A failed read may leave the position in
// the middle of a field, which is where the error message then points.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // At the end this gives a NUL, which is no letter, digit or separator, so the loops and accept
  // calls stop there without a bounds check of their own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

  std::optional<std::string> name() {
    const std::size_t start = pos_;
    if (accept('<')) {
      while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '+' || peek() == '-') ++pos_;
      const std::size_t end = pos_;
      // Quoted names have no minimum length beyond one character, so "<+03>" gives "+03" while
      // "<>" is refused.
      if (!accept('>') || end == start + 1) return std::nullopt;
      return std::string(text_.substr(start + 1, end - start - 1));
    }
    while (std::isalpha(static_cast<unsigned char>(peek()))) ++pos_;
    if (pos_ - start < 3) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<int> number(int max) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return std::nullopt;
    int v = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      v = v * 10 + (text_[pos_++] - '0');
      // Checked after each digit, so v never exceeds max before the next multiplication and a long
      // run of digits cannot overflow.
      if (v > max) return std::nullopt;
    }
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int32_t> clock_time() {
    const bool negative = accept('-');
    if (!negative) accept('+');
    const auto h = number(kMaxHours);
    if (!h) return std::nullopt;
    int m = 0, s = 0;
    if (accept(':')) {
      const auto mm = number(59);
      if (!mm) return std::nullopt;
      m = *mm;
      if (accept(':')) {
        const auto ss = number(59);
        if (!ss) return std::nullopt;
        s = *ss;
      }
    }
    const std::int32_t v = *h * 3600 + m * 60 + s;
    // The sign covers the whole time: "-1:30" is -5400 seconds, not minus one hour plus 30
    // minutes.
    return negative ? -v : v;
  }

  std::optional<RuleDay> rule_day() {
    RuleDay d;
    if (accept('J')) {
      d.kind = RuleDay::Kind::Julian;
      const auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d.day = *n;
    } else if (accept('M')) {
      const auto m = number(12);
      if (!m || *m < 1 || !accept('.')) return std::nullopt;
      const auto w = number(5);
      if (!w || *w < 1 || !accept('.')) return std::nullopt;
      const auto wd = number(6);
      if (!wd) return std::nullopt;
      // Day holds the weekday here, 0 for Sunday, whereas in the other two forms it holds a day of
      // the year.
      d = {RuleDay::Kind::MonthWeek, *wd, *m, *w};
    } else {
      const auto n = number(365);
      if (!n) return std::nullopt;
      d.kind = RuleDay::Kind::ZeroBased;
      d.day = *n;
    }
    if (accept('/')) {
      const auto t = clock_time();
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::int64_t day_number(int year, unsigned month, unsigned day) {
  return date::sys_days{date::year{year} / date::month{month} / date::day{day}}.time_since_epoch().count();
}

// Days since the epoch of the day a rule names in a year.
std::int64_t rule_date(const RuleDay& d, int year) {
  const std::int64_t jan1 = day_number(year, 1, 1);
  switch (d.kind) {
    case RuleDay::Kind::Julian: {
      const bool leap = date::year{year}.is_leap();
      // Julian days never count 29 February, so day 60 is 1 March in every year. In a leap year,
      // days from 60 on move one further: J60 gives jan1 + 60, and J59 stays 28 February.
      return jan1 + d.day - 1 + (leap && d.day >= 60 ? 1 : 0);
    }
    // Counts from 0 and includes 29 February; day 365 of an ordinary year is 1 January of the
    // next.
    case RuleDay::Kind::ZeroBased: return jan1 + d.day;
    case RuleDay::Kind::MonthWeek: break;
  }
  const date::year_month ym = date::year{year} / date::month{static_cast<unsigned>(d.month)};
  const date::weekday wd{static_cast<unsigned>(d.day)};
  // Week 5 means the last such weekday, which may be the fourth in the month.
  const date::sys_days day =
      d.week == 5 ? date::sys_days{ym / wd[date::last]} : date::sys_days{ym / wd[static_cast<unsigned>(d.week)]};
  return day.time_since_epoch().count();
}

}  // namespace

std::vector<PosixTz::Change> PosixTz::changes_in(int year) const {
  if (!daylight) return {};
  // Keeps the year within what date::year can represent.
  year = std::clamp(year, -32767, 32766);
  // The start is given in standard time, the end in daylight-saving time.
  const std::int64_t start = rule_date(daylight->start, year) * 86400 + daylight->start.time - standard.offset;
  // Subtracting the offset turns local time into UTC. For EST5EDT with both changes at 02:00, the
  // start falls at 07:00 UTC (2 + 5) and the end at 06:00 UTC (2 + 4).
  const std::int64_t end = rule_date(daylight->end, year) * 86400 + daylight->end.time - daylight->half.offset;
  // The start comes first even where daylight time spans the new year and its end falls earlier in
  // the year.
  return {{start, true}, {end, false}};
}

std::expected<PosixTz, std::string> parse_posix_tz(std::string_view text) {
  Scanner in(text);
  auto fail = [&](const char* what) {
    return std::unexpected(std::string(what) + " at offset " + std::to_string(in.pos()) + " of \"" + std::string(text) +
                           "\"");
  };
  PosixTz tz;
  auto name = in.name();
  if (!name) return fail("bad standard-time name");
  auto west = in.clock_time();
  if (!west) return fail("bad standard-time offset");
  // The text counts hours west of Greenwich, the result seconds east of it, hence the minus:
  // "EST5" gives -18000.
  tz.standard = {std::move(*name), -*west};
  if (in.done()) return tz;
  name = in.name();
  if (!name) return fail("bad daylight-time name");
  // One hour ahead unless an offset follows, so "EST5EDT" gets -14400.
  PosixTz::Daylight dst{{std::move(*name), tz.standard.offset + 3600}, {}, {}};
  if (!in.done() && in.peek() != ',') {
    west = in.clock_time();
    if (!west) return fail("bad daylight-time offset");
    dst.half.offset = -*west;
  }
  // Also reached when a daylight offset was given without a rule, as in "EST5EDT4".
  if (in.done()) {
    dst.start = {RuleDay::Kind::MonthWeek, 0, 3, 2};
    dst.end = {RuleDay::Kind::MonthWeek, 0, 11, 1};
  } else {
    if (!in.accept(',')) return fail("expected ','");
    auto start = in.rule_day();
    if (!start || !in.accept(',')) return fail("bad start rule");
    auto end = in.rule_day();
    // Text left over after the end rule is an error too, so a result always stands for the whole
    // input.
    if (!end || !in.done()) return fail("bad end rule");
    dst.start = *start;
    dst.end = *end;
  }
  tz.daylight = std::move(dst);
  return tz;
}

}  // namespace tessaro::core
