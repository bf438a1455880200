// The live view's reads: a command line made of the settings, its shape, the window's selection,
// the rows (kept for a redraw at another width), and the report written by the view's writer.
#include "cli/live_report.h"

#include <utility>

#include "cli/presentation.h"
#include "core/time_zone.h"
#include "db/queries/data_span.h"
#include "report/local_time.h"

namespace tessaro::cli {

struct LiveReport::Frame {
  TimeContext clock;
  ReportShape shape;
  Selection selection;
  RowArrangement arrangement;
};

LiveReport::LiveReport(const Cli& cli, const ReportRequest& request, ReportSource& source, const db::Evaluation& how,
                       const core::TimeZone* zone)
    : cli_(cli),
      request_(request),
      source_(source),
      how_(evaluation_of(request, how)),
      zone_(zone),
      system_(Answers::system(request, remembered_.names)) {}

core::RunResult<std::optional<std::int64_t>> LiveReport::newest() {
  auto instant = db::find_newest_instant(source_.db, source_.server_id);
  if (!instant) return std::unexpected(core::RunError::over("Failed to query QEX history", instant.error()));
  return *instant;
}

void LiveReport::new_minute() {
  remembered_ = Remembered{};
  last_.reset();
}

Answers LiveReport::remembered() {
  Answers a = system_;
  Remembered& r = remembered_;
  a.administrators = [this, &r] {
    if (!r.administrators) r.administrators = system_.administrators();
    return *r.administrators;
  };
  a.account_information = [this, &r](const std::vector<MergedRow>& merged,
                                     const std::vector<db::UsageRecord>& resellers) {
    std::vector<std::int64_t> asked = info_request(merged, resellers, request_.accounts).info_ids;
    const auto it = r.information.find(asked);
    if (it != r.information.end()) return it->second;
    return r.information.emplace(std::move(asked), system_.account_information(merged, resellers)).first->second;
  };
  a.brell_limits = [this, &r](const std::vector<std::string>& names) {
    const auto it = r.limits.find(names);
    if (it != r.limits.end()) return it->second;
    return r.limits.emplace(names, system_.brell_limits(names)).first->second;
  };
  a.brell_status = [this, &r] {
    if (!r.brell) r.brell = system_.brell_status();
    return *r.brell;
  };
  return a;
}

core::RunResult<LiveReport::Frame> LiveReport::frame(const ViewSettings& settings, std::int64_t end, std::int64_t now) {
  Cli asked = cli_;
  asked.order_by = settings.order_by;
  asked.by_fault = settings.by_fault;
  asked.percentage = settings.percentage;
  auto shape = shape_of(asked);
  if (!shape) return std::unexpected(shape.error());
  const ReportScope scope = settings.account ? ReportScope{SingleAccount{*settings.account}} : request_.scope;
  const TimeRange range{end - settings.window, end};
  return Frame{TimeContext(now, zone_), std::move(*shape), select_window(request_, scope, source_.server_id, range),
               RowArrangement{settings.filter, settings.reversed}};
}

namespace {

// The filter and the reversal arrange the rows read, all of them (the table's rules cut the
// list only after the arrangement): a change of either reads nothing again.
bool reads_alike(ViewSettings a, const ViewSettings& b) {
  a.filter = b.filter;
  a.reversed = b.reversed;
  return a == b;
}

}  // namespace

core::RunResult<std::string> LiveReport::written(const ViewSettings& settings, std::int64_t end, std::int64_t now,
                                                 const ReportWriter& write) {
  auto f = frame(settings, end, now);
  if (!f) return std::unexpected(f.error());
  if (!last_ || !reads_alike(last_->settings, settings) || last_->end != end) {
    auto readings = read_usage(source_.db, f->shape, f->selection, how_, &sliding_);
    if (!readings) return std::unexpected(readings.error());
    last_ = Read{settings, end, std::move(*readings)};
  }
  const Answers answers = remembered();
  Context ctx{*request_.format,  f->clock,        source_.db, request_.config.db_type,
              request_.accounts, request_.caller, answers,    write};
  ctx.release_rows = false;  // the rows are kept for the next frame
  ctx.how = how_;
  ctx.arrange = &f->arrangement;
  return report_text(last_->readings, f->shape, f->selection, ctx);
}

core::RunResult<TableText> LiveReport::table(const ViewSettings& settings, std::int64_t end, std::int64_t now,
                                             std::size_t width, bool color) {
  TableText t;
  const ReportWriter write = [&](const report::Report& report) {
    const TimeContext clock(now, zone_);
    std::string text = table_at(report, {cli_.color, settings.percentage, clock}, width, color, &t.sections);
    t.records = report.records.size();
    if (report.info.kind == report::ReportKind::Summary) {
      report::Record r;
      t.ids.reserve(t.records);
      for (std::size_t i = 0; i < t.records; ++i) {
        report.records.get(i, r);
        t.ids.push_back(r.id);
      }
    }
    return text;
  };
  auto text = written(settings, end, now, write);
  if (!text) return std::unexpected(text.error());
  t.text = std::move(*text);
  t.index_lines();
  return t;
}

core::RunResult<std::string> LiveReport::text(const ViewSettings& settings, std::int64_t end, std::int64_t now) {
  const ReportWriter write = [&](const report::Report& report) {
    const TimeContext clock(now, zone_);
    return request_.format->write(report, {cli_.color, settings.percentage, clock, cli_.width}).text;
  };
  return written(settings, end, now, write);
}

std::string LiveReport::local_text(std::int64_t instant) const {
  const TimeContext clock(instant, zone_);
  const report::LocalClock local(zone_lookup(clock));
  const report::LocalTime t = local.at(instant);
  std::string s;
  report::append_date(s, t);
  s += ' ';
  report::append_clock(s, t, true);
  s += ' ';
  report::append_offset(s, t.offset);
  return s;
}

}  // namespace tessaro::cli
