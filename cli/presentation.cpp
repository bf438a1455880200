// The writer of each format, the terminal's facts and the local zone for the report's times.
#include "cli/presentation.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <langinfo.h>

#include <charconv>
#include <clocale>
#include <cstdlib>

#include "core/time_zone.h"
#include "report/check/check_report.h"
#include "report/delimited/delimited.h"
#include "report/json/json_report.h"
#include "report/prometheus/prometheus_report.h"
#include "report/svg/svg_chart.h"
#include "report/svg/svg_report.h"

namespace tessaro::cli {
namespace {

constexpr std::size_t kDefaultWidth = 80;
// Seconds missing at either end of a window that need no note: two samples at the collector's
// usual minute.
constexpr std::int64_t kGapTolerance = 120;

}  // namespace

std::size_t terminal_width(std::size_t size, const char* columns_variable) {
  if (size > 0) return size;
  if (columns_variable != nullptr) {
    const std::string_view text(columns_variable);
    std::size_t n = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && p == text.data() + text.size() && n > 0) return n;
  }
  return kDefaultWidth;
}

Terminal stdout_terminal() {
  if (::isatty(STDOUT_FILENO) != 1) return {};
  winsize ws{};
  const std::size_t size = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  return {true, terminal_width(size, std::getenv("COLUMNS"))};
}

bool use_color(ColorChoice choice, bool is_terminal, const char* no_color, const char* term) {
  switch (choice) {
    case ColorChoice::Always: return true;
    case ColorChoice::Never: return false;
    case ColorChoice::Auto: break;
  }
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return is_terminal && !dumb && (no_color == nullptr || *no_color == '\0');
}

report::Charset charset_of(std::string_view codeset) {
  return codeset == "UTF-8" ? report::Charset::Utf8 : report::Charset::Ascii;
}

report::Charset locale_charset() {
  // The locale is taken from the environment only to read its character set, then put back;
  // once a process (a live view writes a table every frame).
  static const report::Charset charset = [] {
    const char* set = std::setlocale(LC_CTYPE, "");
    const report::Charset found = set != nullptr ? charset_of(nl_langinfo(CODESET)) : report::Charset::Ascii;
    std::setlocale(LC_CTYPE, "C");
    return found;
  }();
  return charset;
}

report::ZoneLookup zone_lookup(const TimeContext& clock) {
  // The zone is loaded at the first local time asked for: a report without one never loads it.
  return [&clock](std::int64_t instant) -> report::ZoneSpan {
    const auto zone = clock.zone();
    if (!zone || *zone == nullptr) return {};  // no usable zone: UTC, and the offsets say so
    const core::ZoneOffset o = (*zone)->offset_at(instant);
    return {o.offset, o.from, o.until};
  };
}

Written write_json(const report::Report& report, const WriteContext& /*context*/) {
  return {report::json_document(report)};
}

Written write_prometheus(const report::Report& report, const WriteContext& context) {
  return {report::prometheus_text(report, context.sink)};
}

Written write_check(const report::Report& report, const WriteContext& context) {
  const report::LocalClock local(zone_lookup(context.clock));
  report::CheckAnswer answer = report::check_answer(report, *context.check, local);
  return {std::move(answer.line), static_cast<int>(answer.status)};
}

std::int64_t chart_width(std::int64_t from, std::int64_t to) { return report::chart_bucket_width(from, to); }

namespace {

// The table's options at `width` cells (0: every column), coloured or not.
report::TableOptions table_options(const WriteContext& context, const report::LocalClock& local, std::size_t width,
                                   bool color) {
  return {.width = width,
          .color = color,
          .near_limit_percent = static_cast<double>(context.near_limit_percent),
          .clock = &local,
          .gap_tolerance = kGapTolerance,
          .charset = locale_charset()};
}

// The table's options for the terminal standard output is, if it is one.
template <class Report, class Write>
std::string on_the_terminal(const Report& report, const WriteContext& context, Write write) {
  const Terminal terminal = stdout_terminal();
  const report::LocalClock local(zone_lookup(context.clock));
  // --width sets the width wherever the table goes; TERM=dumb shows no colour.
  const bool color = use_color(context.color, terminal.is_terminal, std::getenv("NO_COLOR"), std::getenv("TERM"));
  return write(report, table_options(context, local, context.width ? *context.width : terminal.columns, color));
}

template <class Report, class Write>
std::string delimited(const Report& report, const WriteContext& context, report::Delimiter delimiter, Write write) {
  const report::LocalClock local(zone_lookup(context.clock));
  return write(report, {delimiter, &local});
}

}  // namespace

std::string table_at(const report::Report& report, const WriteContext& context, std::size_t width, bool color,
                     report::TableSections* sections) {
  const report::LocalClock local(zone_lookup(context.clock));
  return report::table_text(report, table_options(context, local, width, color), sections);
}

Written write_svg(const report::Report& report, const WriteContext& context) {
  return {report::svg_text(report, zone_lookup(context.clock))};
}

Written write_table(const report::Report& report, const WriteContext& context) {
  return {on_the_terminal(report, context, [](const report::Report& r, const report::TableOptions& o) {
    return report::table_text(r, o);
  })};
}

std::string write_fleet_table(const report::FleetReport& report, const WriteContext& context) {
  return on_the_terminal(report, context, report::fleet_table_text);
}

Written write_csv(const report::Report& report, const WriteContext& context) {
  return {delimited(report, context, report::Delimiter::Comma, report::delimited_text)};
}

Written write_tsv(const report::Report& report, const WriteContext& context) {
  return {delimited(report, context, report::Delimiter::Tab, report::delimited_text)};
}

std::string write_fleet_csv(const report::FleetReport& report, const WriteContext& context) {
  return delimited(report, context, report::Delimiter::Comma, report::fleet_delimited_text);
}

std::string write_fleet_tsv(const report::FleetReport& report, const WriteContext& context) {
  return delimited(report, context, report::Delimiter::Tab, report::fleet_delimited_text);
}

std::string write_fleet_json(const report::FleetReport& report, const WriteContext& /*context*/) {
  return report::fleet_document(report);
}

std::string write_fleet_prometheus(const report::FleetReport& report, const WriteContext& /*context*/) {
  return report::fleet_prometheus_text(report);
}

}  // namespace tessaro::cli
