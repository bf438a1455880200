// Panels from the report's columns; the buckets are walked once and each figure goes to its panel.
#include "report/svg/svg_report.h"

#include <vector>

#include "report/safe_text.h"
#include "report/svg/svg_chart.h"

namespace tessaro::report {
namespace {

struct PanelSource {
  std::size_t column;  // in the report's ColumnSet
  bool mysql;          // the column's MySQL figure, else its QEX figures
};

}  // namespace

std::string svg_text(const Report& report, const ZoneLookup& zone) {
  const ReportInfo& info = report.info;
  std::vector<ChartPanel> panels;
  std::vector<PanelSource> sources;
  for (const auto& shown : info.columns.request_order) {
    const ReportColumn& c = info.columns.columns[shown.column];
    if (shown.mysql_figures) {
      if (info.mysql != MysqlFigures::Wanted) continue;
      panels.push_back({&figure_unit(c.mysql), false});
    } else if (c.resource != nullptr) {  // a name that is no resource has nothing to draw
      panels.push_back({&figure_unit(*c.resource), true});
    } else {
      continue;
    }
    sources.push_back({shown.column, shown.mysql_figures});
  }

  // Names as the table shows them: a control character as its escape, so nothing acts on the
  // reader and nothing reorders the title; the chart escapes the markup characters.
  SvgChart chart({info.account, terminal_text(info.account_name), terminal_text(info.server_id), info.from, info.to,
                  info.bucket_width, zone},
                 std::move(panels));
  Record r;
  for (std::size_t i = 0; i < report.records.size(); ++i) {
    report.records.get(i, r);
    report.records.done_before(i);
    for (std::size_t p = 0; p < sources.size(); ++p) {
      const ReportColumn& c = info.columns.columns[sources[p].column];
      const ColumnFigures& f = r.figures[sources[p].column];
      if (sources[p].mysql) {
        if (r.shows_mysql(c)) chart.add(p, r.from, r.to, f.mysql_usage.value(), static_cast<double>(f.mysql_limit), 0);
      } else if (r.has_qex_row) {  // a bucket of MySQL samples only has no QEX figures to draw
        chart.add(p, r.from, r.to, f.usage.value(), f.limit.value(), f.faults);
      }
    }
  }
  return chart.finish();
}

}  // namespace tessaro::report
