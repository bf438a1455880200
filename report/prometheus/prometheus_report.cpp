// The records are walked once: each one's info sample is written as it comes and its figures are
// kept, a number per family, so that the families can then be written one after another without
// holding a text per family. With a sink, the text leaves in parts as it grows.
#include "report/prometheus/prometheus_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "report/figure_units.h"
#include "report/prometheus/prometheus.h"

namespace tessaro::report {
namespace {

constexpr std::string_view kPrefix = "tessaro_";
// With a sink, the text goes out whenever this much has gathered.
constexpr std::size_t kPartBytes = std::size_t{1} << 15;
// A generous length of one sample's labels and value.
constexpr std::size_t kSampleTail = 48;

std::string_view unit_words(Unit u) {
  switch (u) {
    case Unit::Cores: return ", in CPU cores (1 is one core)";
    case Unit::Bytes: return ", in bytes";
    case Unit::BytesPerSecond: return ", in bytes per second";
    case Unit::PerSecond: return ", per second";
    case Unit::MysqlCpu: return ", in percent (brell's CPU unit)";
    case Unit::Count: break;
  }
  return "";
}

// Hands the text gathered so far to the sink once it is long enough.
class Parts {
 public:
  Parts(std::string& out, OutputSink* sink) : out_(out), sink_(sink) {}
  void maybe_send() {
    if (sink_ == nullptr || out_.size() < kPartBytes) return;
    sink_->write(out_);
    out_.clear();
  }

 private:
  std::string& out_;
  OutputSink* sink_;
};

// What a family holds of each record.
enum class Source { Usage, Limit, MysqlUsage, MysqlLimit };

struct Family {
  std::string name;
  std::string help;
  std::size_t column;  // in the report's ColumnSet
  Source source;
};

// One figure kept until its family is written.
enum class Kept : std::uint8_t { None, Integer, Real };

// Whose figures a scope's families hold. A server's are its accounts' figures added up: the faults
// of every column, the usage and limits of the summed ones.
enum class ScopeKind { Account, Reseller, Server };

// How the samples of a scope name their record: by its id, by its server and its id (a central
// database's accounts), or by its server alone.
enum class Key { Id, ServerAndId, Server };

// The families of one scope ("account", "reseller" or "server") for the report's columns, in
// request order, and the figures of its records.
class Scope {
 public:
  Scope(const ReportInfo& info, ScopeKind kind, Key key, bool with_mysql)
      : info_(info),
        scope_(kind == ScopeKind::Account    ? "account"
               : kind == ScopeKind::Reseller ? "reseller"
                                             : "server"),
        key_(key),
        summed_(kind == ScopeKind::Server) {
    const auto& columns = info.columns.columns;
    for (const auto& shown : info.columns.request_order) {
      const ReportColumn& c = columns[shown.column];
      if (shown.mysql_figures) {
        if (with_mysql) add_mysql(figure_unit(c.mysql), shown.column);
      } else if (c.resource != nullptr) {  // a name that is no resource has no figures to watch
        if (!summed_ || Record::summed(c)) add(figure_unit(*c.resource), shown.column);
        fault_columns_.push_back(shown.column);
      }
    }
    const double seconds = static_cast<double>(info.to - info.from);
    window_seconds_ = seconds > 0 ? seconds : 0;
  }

  /// Writes the info family's header; then `info` of each record.
  void begin_info(Exposition& x, std::size_t records) const {
    if (records == 0 || key_ == Key::Server) return;  // a server's label is all there is to it
    x.family(fmt::format("{}{}_info", kPrefix, scope_),
             scope_ == "account" ? "The account's user name, reseller and domain, as the panel gives them; always 1"
                                 : "The reseller container's reseller, as the panel gives it; always 1");
  }
  void info(Exposition& x, const Record& r) const {
    if (key_ == Key::Server) return;
    x.sample(info_name_);
    if (key_ == Key::ServerAndId) x.label("server", r.server);
    x.label("id", r.id);
    if (scope_ == "account") {
      // A brell-only record of a reseller container has the reseller form: its name is its reseller.
      const bool reseller_form = r.kind == RecordKind::Reseller;
      x.label("username", reseller_form ? r.name : r.username);
      x.label("reseller", reseller_form ? r.name : r.reseller);
      x.label("domain", r.domain);
    } else {
      x.label("reseller", r.name);
    }
    x.value(std::int64_t{1});
  }

  /// Keeps the record's figures for the families.
  void keep(const Record& r) {
    ids_.push_back(r.id);
    if (key_ != Key::Id) servers_.push_back(r.server);
    // What the data say: a source without figures for the record has no series, never a 0.
    const bool sourced = info_.rules == Rules::People && r.kind != RecordKind::Server;
    const bool qex = !sourced || r.has_qex_row;
    const bool sampled = !sourced || r.has_mysql_samples;
    const bool mysql_limit = !sourced || r.has_mysql_limit;
    for (const Family& f : families_) {
      const ReportColumn& c = info_.columns.columns[f.column];
      const ColumnFigures& v = r.figures[f.column];
      switch (f.source) {
        case Source::Usage:
        case Source::Limit:
          if (qex && r.shows_qex(c)) {
            keep_number(f.source == Source::Usage ? v.usage : v.limit);
          } else {
            keep_none();
          }
          break;
        case Source::MysqlUsage:
          if (!sampled || !r.shows_mysql(c)) {
            keep_none();
          } else if (c.mysql == db::MysqlFigure::Io) {
            // The figure is a sample's volume (the mean of the samples): the window's volume is
            // that many times it.
            const double volume = v.mysql_usage.value() * static_cast<double>(r.mysql_samples);
            keep_real(window_seconds_ > 0 ? volume / window_seconds_ : 0.0);
          } else {
            keep_number(v.mysql_usage);
          }
          break;
        case Source::MysqlLimit:
          if (mysql_limit && r.shows_mysql(c)) {
            keep_number(Number::of(v.mysql_limit));
          } else {
            keep_none();
          }
          break;
      }
    }
    for (const std::size_t column : fault_columns_) faults_.push_back(r.figures[column].faults);
    counted_.push_back(qex);
    if (info_.streak) streaks_.push_back(r.streak);
  }

  /// Every family of the kept figures, then the fault counts.
  void write(Exposition& x, Parts& parts) const {
    const std::size_t width = families_.size();
    for (std::size_t f = 0; f < width; ++f) {
      bool any = false;
      for (std::size_t i = 0; i < ids_.size() && !any; ++i) any = kinds_[i * width + f] != Kept::None;
      if (!any) continue;
      x.family(families_[f].name, families_[f].help);
      for (std::size_t i = 0; i < ids_.size(); ++i) {
        const std::size_t at = i * width + f;
        if (kinds_[at] == Kept::None) continue;
        x.sample(families_[f].name);
        identify(x, i);
        if (kinds_[at] == Kept::Integer) {
          x.value(std::bit_cast<std::int64_t>(bits_[at]));
        } else {
          x.value(std::bit_cast<double>(bits_[at]));
        }
        parts.maybe_send();
      }
    }
    if (fault_columns_.empty() || std::find(counted_.begin(), counted_.end(), true) == counted_.end()) return;
    const std::string faults = fmt::format("{}{}_limit_faults", kPrefix, scope_);
    x.family(faults, fmt::format("Times the {} hit a limit in the report window, by resource",
                                 summed_ ? "server's accounts" : scope_));
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (!counted_[i]) continue;
      for (std::size_t k = 0; k < fault_columns_.size(); ++k) {
        x.sample(faults);
        identify(x, i);
        x.label("resource", info_.columns.columns[fault_columns_[k]].name);
        x.value(faults_[i * fault_columns_.size() + k]);
      }
      parts.maybe_send();
    }
  }

  /// A streak report's streaks: how many buckets, the first and the last.
  void write_streaks(Exposition& x, Parts& parts) const {
    if (std::none_of(streaks_.begin(), streaks_.end(), [](const auto& s) { return s.has_value(); })) return;
    const struct {
      std::string_view stem, help;
      std::int64_t StreakFigures::*figure;
    } kinds[] = {
        {"streak_buckets", "Buckets of the streak in which the {} faulted or stood at the share of a limit",
         &StreakFigures::buckets},
        {"streak_first_bucket_timestamp_seconds", "Start of the first bucket of the {}'s streak, since the epoch",
         &StreakFigures::first},
        {"streak_last_bucket_timestamp_seconds", "Start of the last bucket of the {}'s streak, since the epoch",
         &StreakFigures::last},
    };
    for (const auto& kind : kinds) {
      const std::string name = fmt::format("{}{}_{}", kPrefix, scope_, kind.stem);
      x.family(name, fmt::format(fmt::runtime(kind.help), scope_));
      for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (!streaks_[i]) continue;
        x.sample(name);
        identify(x, i);
        x.value((*streaks_[i]).*kind.figure);
        parts.maybe_send();
      }
    }
  }

  /// The counters of a cursor file: every fault since it began, for every account it knows.
  void write_totals(Exposition& x, const std::vector<FaultTotals::Entry>& totals, Parts& parts) const {
    if (totals.empty()) return;
    const std::string name = fmt::format("{}{}_limit_faults_total", kPrefix, scope_);
    x.family(name, fmt::format("Times the {} hit a limit since the cursor file began, by resource", scope_),
             MetricType::Counter);
    for (const FaultTotals::Entry& e : totals) {
      for (std::size_t r = 0; r < e.faults.size(); ++r) {
        x.sample(name);
        x.label("id", e.id);
        x.label("resource", db::kResources[r].name);
        x.value(e.faults[r]);
      }
      parts.maybe_send();
    }
  }

  /// The bytes the families take for `records` records, about.
  std::size_t size_hint(std::size_t records) const {
    std::size_t per_record = info_name_.size() + 3 * kSampleTail;
    for (const Family& f : families_) per_record += f.name.size() + kSampleTail;
    per_record += fault_columns_.size() * (scope_.size() + 40 + kSampleTail);
    return records * per_record;
  }

 private:
  // The labels that name the i-th record kept.
  void identify(Exposition& x, std::size_t i) const {
    if (key_ != Key::Id) x.label("server", servers_[i]);
    if (key_ != Key::Server) x.label("id", ids_[i]);
  }

  void add(const FigureUnit& unit, std::size_t column) {
    const std::string_view suffix = metric_suffix(unit.unit);
    const std::string_view words = unit_words(unit.unit);
    families_.push_back(
        {fmt::format("{}{}_{}{}", kPrefix, scope_, unit.metric, suffix),
         summed_
             ? fmt::format("Average {} of the server's accounts over the report window, added up{}", unit.what, words)
             : fmt::format("Average {} of the {} over the report window{}", unit.what, scope_, words),
         column, Source::Usage});
    families_.push_back(
        {fmt::format("{}{}_{}_limit{}", kPrefix, scope_, unit.metric, suffix),
         summed_ ? fmt::format("Limits of the server's accounts' {}, added up{}; a limit of 0 (none) adds nothing",
                               unit.what, words)
                 : fmt::format("Limit of the {}'s {}{}; 0 means no limit", scope_, unit.what, words),
         column, Source::Limit});
  }
  void add_mysql(const FigureUnit& unit, std::size_t column) {
    // The I/O volume of a window is shown as a rate, which does not depend on the window's length.
    const bool volume = unit.unit == Unit::Bytes;
    const std::string_view usage_unit = volume ? metric_suffix(Unit::BytesPerSecond) : metric_suffix(unit.unit);
    families_.push_back(
        {fmt::format("{}{}_{}{}", kPrefix, scope_, unit.metric, usage_unit),
         volume ? fmt::format("{} of the {}, per second of the report window", unit.what, scope_)
                : fmt::format("{} of the {} in the report window{}", unit.what, scope_, unit_words(unit.unit)),
         column, Source::MysqlUsage});
    families_.push_back({fmt::format("{}{}_{}_limit{}", kPrefix, scope_, unit.metric, metric_suffix(unit.unit)),
                         fmt::format("Limit of the {}'s {}{}, as brell states it; 0 means no limit", scope_, unit.what,
                                     unit_words(unit.unit)),
                         column, Source::MysqlLimit});
  }
  void keep_number(const Number& n) {
    if (n.integer) {
      bits_.push_back(std::bit_cast<std::uint64_t>(n.whole));
      kinds_.push_back(Kept::Integer);
    } else {
      keep_real(n.real);
    }
  }
  void keep_real(double v) {
    bits_.push_back(std::bit_cast<std::uint64_t>(v));
    kinds_.push_back(Kept::Real);
  }
  void keep_none() {
    bits_.push_back(0);
    kinds_.push_back(Kept::None);
  }

  const ReportInfo& info_;
  std::string_view scope_;
  Key key_;
  bool summed_;
  std::string info_name_ = fmt::format("{}{}_info", kPrefix, scope_);
  double window_seconds_ = 0;
  std::vector<Family> families_;
  std::vector<std::size_t> fault_columns_;
  std::vector<std::int64_t> ids_;
  std::vector<std::string> servers_;  // by record, with a server label
  std::vector<std::uint64_t> bits_;   // ids x families, by record
  std::vector<Kept> kinds_;
  std::vector<std::int64_t> faults_;                   // ids x fault columns, by record
  std::vector<bool> counted_;                          // by record: its faults were counted (it has QEX rows)
  std::vector<std::optional<StreakFigures>> streaks_;  // a streak report's, by record
};

// A family of one sample without labels.
void single(Exposition& x, std::string_view stem, std::string_view help, std::int64_t value) {
  const std::string name = fmt::format("{}report_{}", kPrefix, stem);
  x.family(name, help);
  x.sample(name);
  x.value(value);
}

// What every report starts with: its window, its accounts, where the data end.
void report_families(Exposition& x, const ReportInfo& info, std::size_t accounts) {
  single(x, "window_seconds", "Length of the report window, in seconds", info.to - info.from);
  single(x, "window_end_timestamp_seconds", "End of the report window, in seconds since the Unix epoch", info.to);
  single(x, "accounts", "Accounts in the report (after --limit)", static_cast<std::int64_t>(accounts));
  if (info.newest_sample) {
    single(x, "data_end_timestamp_seconds",
           "The server's newest sampling instant in the database, in seconds since the Unix epoch",
           *info.newest_sample);
    single(x, "data_age_seconds", "Seconds from the newest sampling instant to the report's run",
           info.timestamp - *info.newest_sample);
  }
}

// A central database's servers: each count a family of one sample per server.
void server_counts(Exposition& x, const RecordList& servers) {
  const struct {
    std::string_view stem, help;
    std::int64_t (*value)(const ServerCounts&);
    bool (*has)(const ServerCounts&);
  } kinds[] = {
      {"accounts", "Accounts of the server with data in the report window",
       [](const ServerCounts& c) { return c.accounts; }, nullptr},
      {"faulty_accounts", "Accounts of the server that hit a limit in the report window",
       [](const ServerCounts& c) { return c.faulty; }, nullptr},
      {"near_limit_accounts", "Accounts of the server whose average reached the --percentage share of a limit",
       [](const ServerCounts& c) { return c.near_limit; }, nullptr},
      {"newest_sample_timestamp_seconds",
       "When the server's collector last wrote a sample, in seconds since the Unix epoch",
       [](const ServerCounts& c) { return c.newest; }, [](const ServerCounts& c) { return c.newest != 0; }},
      {"collector_stopped", "1 when the server's collector has written no sample for ten minutes, else 0",
       [](const ServerCounts& c) { return std::int64_t{c.stopped ? 1 : 0}; }, nullptr},
  };
  Record r;
  for (const auto& kind : kinds) {
    const std::string name = fmt::format("{}server_{}", kPrefix, kind.stem);
    bool begun = false;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      servers.get(i, r);
      if (kind.has != nullptr && !kind.has(r.counts)) continue;
      if (!begun) x.family(name, kind.help);
      begun = true;
      x.sample(name);
      x.label("server", r.server);
      x.value(kind.value(r.counts));
    }
  }
}

// The records of one list: the info family as they come, then the kept figures' families.
void write_scope(Exposition& x, Parts& parts, Scope& scope, const RecordList& records,
                 const std::vector<FaultTotals::Entry>* totals) {
  Record r;
  scope.begin_info(x, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    records.get(i, r);
    records.done_before(i);
    scope.info(x, r);
    scope.keep(r);
    parts.maybe_send();
  }
  scope.write(x, parts);
  scope.write_streaks(x, parts);
  if (totals != nullptr) scope.write_totals(x, *totals, parts);
}

}  // namespace

std::string fleet_prometheus_text(const FleetReport& report) {
  const ReportInfo& info = report.info;
  Scope servers(info, ScopeKind::Server, Key::Server, false);
  Scope accounts(info, ScopeKind::Account, Key::ServerAndId, false);
  std::string out;
  out.reserve(1024 + servers.size_hint(report.servers.size()) + accounts.size_hint(report.accounts.size()));
  Exposition x(out);
  Parts parts(out, nullptr);
  report_families(x, info, report.accounts.size());
  single(x, "servers", "Servers in the report", static_cast<std::int64_t>(report.servers.size()));
  server_counts(x, report.servers);
  write_scope(x, parts, servers, report.servers, nullptr);
  write_scope(x, parts, accounts, report.accounts, nullptr);
  return out;
}

std::string prometheus_text(const Report& report, OutputSink* sink) {
  const ReportInfo& info = report.info;
  Scope accounts(info, ScopeKind::Account, Key::Id, info.mysql == MysqlFigures::Wanted);
  Scope resellers(info, ScopeKind::Reseller, Key::Id, false);  // reseller containers have no MySQL figures
  std::string out;
  out.reserve(sink != nullptr
                  ? 2 * kPartBytes
                  : 1024 + accounts.size_hint(report.records.size()) + resellers.size_hint(report.resellers.size()));
  Exposition x(out);
  Parts parts(out, sink);
  report_families(x, info, report.records.size());
  const FaultTotals* totals = info.fault_totals;
  write_scope(x, parts, accounts, report.records, totals ? &totals->accounts : nullptr);
  write_scope(x, parts, resellers, report.resellers, totals ? &totals->resellers : nullptr);
  return out;
}

}  // namespace tessaro::report
