// Families are built from the report's columns before the records are walked once; every sample
// goes under its family, and the families are written one after another.
#include "report/prometheus/prometheus_report.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "report/figure_units.h"
#include "report/prometheus/prometheus.h"

namespace tessaro::report {
namespace {

constexpr std::string_view kPrefix = "tessaro_";

std::string_view unit_words(Unit u) {
  switch (u) {
    case Unit::Cores: return ", in CPU cores (1 is one core)";
    case Unit::Bytes: return ", in bytes";
    case Unit::BytesPerSecond: return ", in bytes per second";
    case Unit::PerSecond: return ", per second";
    case Unit::MysqlCpu: return ", in brell's CPU unit";
    case Unit::Count: break;
  }
  return "";
}

// What a family holds of each record.
enum class Source { Usage, Limit, MysqlUsage, MysqlLimit };

struct Family {
  GaugeFamily gauge;
  std::size_t column;  // in the report's ColumnSet
  Source source;
};

// The families of one scope ("account" or "reseller") for the report's columns, in request order.
// A server's families hold its accounts' figures added up: the faults of every column, the usage
// and limits of the summed ones.
enum class Scope { Account, Reseller, Server };

class Families {
 public:
  Families(const ReportInfo& info, Scope scope, bool with_mysql)
      : scope_(scope == Scope::Account    ? "account"
               : scope == Scope::Reseller ? "reseller"
                                          : "server"),
        summed_(scope == Scope::Server) {
    const auto& columns = info.columns.columns;
    for (const auto& shown : info.columns.request_order) {
      const ReportColumn& c = columns[shown.column];
      if (shown.mysql_figures) {
        if (with_mysql) add(figure_unit(c.mysql), shown.column, Source::MysqlUsage, Source::MysqlLimit);
      } else if (c.resource != nullptr) {  // a name that is no resource has no figures to watch
        if (!summed_ || Record::summed(c)) add(figure_unit(*c.resource), shown.column, Source::Usage, Source::Limit);
        fault_columns_.push_back(shown.column);
      }
    }
    faults_.emplace(fmt::format("{}{}_limit_faults", kPrefix, scope_),
                    fmt::format("Times the {} hit a limit in the report window, by resource",
                                summed_ ? "server's accounts" : scope_));
  }

  void add_record(const Record& r, const ReportInfo& info, const LabelSet& labels) {
    for (auto& f : families_) {
      const ReportColumn& c = info.columns.columns[f.column];
      const ColumnFigures& v = r.figures[f.column];
      if (!r.shows_qex(c) && (f.source == Source::Usage || f.source == Source::Limit)) continue;
      switch (f.source) {
        case Source::Usage: add_number(f.gauge, labels, v.usage); break;
        case Source::Limit: add_number(f.gauge, labels, v.limit); break;
        case Source::MysqlUsage:
          if (r.shows_mysql(c)) add_number(f.gauge, labels, v.mysql_usage);
          break;
        case Source::MysqlLimit:
          if (r.shows_mysql(c)) f.gauge.add(labels.text(), v.mysql_limit);
          break;
      }
    }
    for (const std::size_t column : fault_columns_) {
      LabelSet with_resource = labels;
      with_resource.add("resource", info.columns.columns[column].name);
      faults_->add(with_resource.text(), r.figures[column].faults);
    }
  }

  void append_to(std::string& out) const {
    for (const auto& f : families_) f.gauge.append_to(out);
    faults_->append_to(out);
  }

 private:
  void add(const FigureUnit& unit, std::size_t column, Source usage, Source limit) {
    const std::string_view suffix = metric_suffix(unit.unit);
    const bool mysql = usage == Source::MysqlUsage;
    const std::string usage_help =
        mysql ? fmt::format("{} of the {} in the report window{}", unit.what, scope_, unit_words(unit.unit))
        : summed_
            ? fmt::format("Average {} of the server's accounts over the report window, added up{}", unit.what,
                          unit_words(unit.unit))
            : fmt::format("Average {} of the {} over the report window{}", unit.what, scope_, unit_words(unit.unit));
    const std::string limit_help =
        summed_ ? fmt::format("Limits of the server's accounts' {}, added up{}; a limit of 0 (none) adds nothing",
                              unit.what, unit_words(unit.unit))
                : fmt::format("Limit of the {}'s {}{}; 0 means no limit", scope_, unit.what, unit_words(unit.unit));
    families_.push_back(
        {GaugeFamily(fmt::format("{}{}_{}{}", kPrefix, scope_, unit.metric, suffix), usage_help), column, usage});
    families_.push_back(
        {GaugeFamily(fmt::format("{}{}_{}_limit{}", kPrefix, scope_, unit.metric, suffix), limit_help), column, limit});
  }

  static void add_number(GaugeFamily& g, const LabelSet& labels, const Number& n) {
    if (n.integer) {
      g.add(labels.text(), n.whole);
    } else {
      g.add(labels.text(), n.real);
    }
  }

  std::string_view scope_;
  bool summed_;
  std::vector<Family> families_;
  std::optional<GaugeFamily> faults_;
  std::vector<std::size_t> fault_columns_;
};

std::string decimal(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The window's length and end, which every report starts with.
void append_window(std::string& out, const ReportInfo& info) {
  GaugeFamily window(std::string(kPrefix) + "report_window_seconds", "Length of the report window, in seconds");
  window.add({}, info.to - info.from);
  GaugeFamily end(std::string(kPrefix) + "report_window_end_timestamp_seconds",
                  "End of the report window, in seconds since the Unix epoch");
  end.add({}, info.to);
  window.append_to(out);
  end.append_to(out);
}

// A family of one series without labels.
GaugeFamily single(std::string_view name, std::string_view help, std::size_t value) {
  GaugeFamily family(std::string(kPrefix) + std::string(name), help);
  family.add({}, static_cast<std::int64_t>(value));
  return family;
}

constexpr std::string_view kAccountsInReport = "report_accounts";
constexpr std::string_view kAccountsInReportHelp = "Accounts in the report (after --limit)";

// A server's counts, each a family of one series per server.
class ServerCountFamilies {
 public:
  void add(const Record& r, const LabelSet& labels) {
    accounts_.add(labels.text(), r.counts.accounts);
    faulty_.add(labels.text(), r.counts.faulty);
    near_.add(labels.text(), r.counts.near_limit);
    if (r.counts.newest != 0) newest_.add(labels.text(), r.counts.newest);
    stopped_.add(labels.text(), std::int64_t{r.counts.stopped ? 1 : 0});
  }
  void append_to(std::string& out) const {
    for (const GaugeFamily* f : {&accounts_, &faulty_, &near_, &newest_, &stopped_}) f->append_to(out);
  }

 private:
  GaugeFamily accounts_{std::string(kPrefix) + "server_accounts",
                        "Accounts of the server with data in the report window"};
  GaugeFamily faulty_{std::string(kPrefix) + "server_faulty_accounts",
                      "Accounts of the server that hit a limit in the report window"};
  GaugeFamily near_{std::string(kPrefix) + "server_near_limit_accounts",
                    "Accounts of the server whose average reached the --percentage share of a limit"};
  GaugeFamily newest_{std::string(kPrefix) + "server_newest_sample_timestamp_seconds",
                      "When the server's collector last wrote a sample, in seconds since the Unix epoch"};
  GaugeFamily stopped_{std::string(kPrefix) + "server_collector_stopped",
                       "1 when the server's collector has written no sample for ten minutes, else 0"};
};

}  // namespace

std::string fleet_prometheus_text(const FleetReport& report) {
  const ReportInfo& info = report.info;
  Families servers(info, Scope::Server, false);
  ServerCountFamilies counts;
  Families accounts(info, Scope::Account, false);
  Record r;
  LabelSet labels;
  for (std::size_t i = 0; i < report.servers.size(); ++i) {
    report.servers.get(i, r);
    labels.clear();
    labels.add("server", r.server);
    counts.add(r, labels);
    servers.add_record(r, info, labels);
  }
  for (std::size_t i = 0; i < report.accounts.size(); ++i) {
    report.accounts.get(i, r);
    labels.clear();
    labels.add("server", r.server);
    labels.add("id", decimal(r.id));
    labels.add("username", r.username);
    labels.add("reseller", r.reseller);
    accounts.add_record(r, info, labels);
  }
  std::string out;
  append_window(out, info);
  single("report_servers", "Servers in the report", report.servers.size()).append_to(out);
  single(kAccountsInReport, kAccountsInReportHelp, report.accounts.size()).append_to(out);
  counts.append_to(out);
  servers.append_to(out);
  accounts.append_to(out);
  return out;
}

std::string prometheus_text(const Report& report) {
  const ReportInfo& info = report.info;
  Families accounts(info, Scope::Account, info.mysql == MysqlFigures::Wanted);
  Families resellers(info, Scope::Reseller, false);  // reseller containers have no MySQL figures
  Record r;
  LabelSet labels;
  for (std::size_t i = 0; i < report.records.size(); ++i) {
    report.records.get(i, r);
    labels.clear();
    labels.add("id", decimal(r.id));
    // A brell-only record of a reseller container has the reseller form: its name is its reseller.
    labels.add("username", r.kind == RecordKind::Reseller ? r.name : r.username);
    labels.add("reseller", r.kind == RecordKind::Reseller ? r.name : r.reseller);
    accounts.add_record(r, info, labels);
  }
  for (std::size_t i = 0; i < report.resellers.size(); ++i) {
    report.resellers.get(i, r);
    labels.clear();
    labels.add("id", decimal(r.id));
    labels.add("reseller", r.name);
    resellers.add_record(r, info, labels);
  }

  std::string out;
  append_window(out, info);
  single(kAccountsInReport, kAccountsInReportHelp, report.records.size()).append_to(out);
  accounts.append_to(out);
  resellers.append_to(out);
  return out;
}

}  // namespace tessaro::report
