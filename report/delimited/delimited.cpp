// CSV and TSV rows from a report's records, written once into one buffer.
#include "report/delimited/delimited.h"

#include <charconv>
#include <optional>

#include "report/json/json_writer.h"
#include "report/safe_text.h"

namespace tessaro::report {
namespace {

void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The number as the JSON document spells it.
void append_number(std::string& out, const Number& n) {
  if (n.integer) return append_integer(out, n.whole);
  append_json_double(out, n.real);
}

// Where "mysql" stands in --show: the reports for people add its sample counts once.
bool has_mysql_figures(const ReportInfo& info) {
  for (const auto& shown : info.columns.request_order)
    if (shown.mysql_figures) return true;
  return false;
}

// The fields besides the figures, decided once for the header and the rows alike.
struct Extras {
  bool history_names;  // a history for people: the account's id and name lead each row
  bool mysql_counts;   // the MySQL samples, and the restricted ones
  bool fault_times;    // every resource's faults, the first and the last fault
  bool streak;
};

Extras extras_of(const ReportInfo& info) {
  const bool people = info.rules == Rules::People;
  return {.history_names = people && info.kind == ReportKind::History,
          .mysql_counts = people && has_mysql_figures(info),
          .fault_times = people && info.kind == ReportKind::Summary && info.columns.faults,
          .streak = info.streak.has_value()};
}

class RowWriter {
 public:
  RowWriter(const ReportInfo& info, const DelimitedOptions& options, const LocalClock& clock)
      : info_(info), extras_(extras_of(info)), delimiter_(options.delimiter), clock_(clock) {}

  void header(std::string& out) const {
    bool first = true;
    for (const auto& name : delimited_header(info_)) {
      if (!first) out += separator();
      first = false;
      append_text_field(out, name, delimiter_);
    }
    end_row(out);
  }

  void row(std::string& out, const Record& r) const {
    std::size_t fields = 0;
    const auto next = [&] {
      if (fields++ > 0) out += separator();
    };
    if (info_.kind == ReportKind::Fleet) {
      fleet_fields(out, r, next);
    } else if (extras_.history_names) {
      next();
      append_integer(out, r.id);
      next();
      append_text_field(out, info_.account_name.empty() ? "N/A" : info_.account_name, delimiter_);
    } else if (info_.kind == ReportKind::Summary) {
      const bool reseller = r.kind == RecordKind::Reseller;
      next();
      out += reseller ? "reseller" : "account";
      next();
      append_integer(out, r.id);
      next();
      append_text_field(out, reseller ? r.name : r.username, delimiter_);
      next();
      if (!reseller) append_text_field(out, r.domain, delimiter_);
      next();
      if (!reseller) append_text_field(out, r.reseller, delimiter_);
    }
    for (const std::int64_t t : {r.from, r.to}) {
      next();
      append_integer(out, t);
      next();
      append_iso8601(out, clock_.at(t));
    }
    // A figure a source does not have is empty, never 0.
    bool mysql_counts = false;
    for (const auto& shown : info_.columns.request_order) {
      const ReportColumn& c = info_.columns.columns[shown.column];
      const ColumnFigures& f = r.figures[shown.column];
      if (shown.mysql_figures) {
        const bool has = r.shows_mysql(c);
        next();
        if (has && r.has_mysql_samples) append_number(out, f.mysql_usage);
        next();
        if (has && r.has_mysql_limit) append_integer(out, f.mysql_limit);
        mysql_counts = mysql_counts || has;
        continue;
      }
      // A server sums a few columns and counts every fault; an account or a bucket without
      // container rows has none of them.
      const bool server = r.kind == RecordKind::Server;
      const bool figures = server ? r.shows_qex(c) : r.has_qex_row;
      next();
      if (figures) append_number(out, f.usage);
      next();
      if (figures) append_number(out, f.limit);
      next();
      if (server || r.has_qex_row) append_integer(out, f.faults);
    }
    closing_fields(out, r, next, mysql_counts);
    end_row(out);
  }

 private:
  // A time as two fields, its seconds and ISO 8601; both empty without one.
  template <class Next>
  void time_fields(std::string& out, const Next& next, std::optional<std::int64_t> t) const {
    next();
    if (t) append_integer(out, *t);
    next();
    if (t) append_iso8601(out, clock_.at(*t));
  }

  // What follows the figures: the people rules' MySQL sample counts and fault times, and a
  // streak (a reseller container without a streak of its own has none to show).
  template <class Next>
  void closing_fields(std::string& out, const Record& r, const Next& next, bool mysql_counts) const {
    if (extras_.mysql_counts) {
      next();
      if (mysql_counts) append_integer(out, r.mysql_samples);
      next();
      if (mysql_counts && r.has_mysql_samples) append_integer(out, r.mysql_restricted);
    }
    if (extras_.fault_times) {
      next();
      if (r.has_qex_row) append_integer(out, r.any_faults);
      time_fields(out, next, r.first_fault);
      time_fields(out, next, r.last_fault);
    }
    if (extras_.streak) {
      next();
      if (r.streak) append_integer(out, r.streak->buckets);
      time_fields(out, next, r.streak ? std::optional(r.streak->first) : std::nullopt);
      time_fields(out, next, r.streak ? std::optional(r.streak->last) : std::nullopt);
    }
  }
  // The server, the account (blank for a server's row) and the server's counts (blank for an
  // account's).
  template <class Next>
  void fleet_fields(std::string& out, const Record& r, Next next) const {
    const bool server = r.kind == RecordKind::Server;
    next();
    out += server ? "server" : "account";
    next();
    append_text_field(out, r.server, delimiter_);
    next();
    if (!server) append_integer(out, r.id);
    for (const std::string* name : {&r.username, &r.domain, &r.reseller}) {
      next();
      if (!server) append_text_field(out, *name, delimiter_);
    }
    for (const std::int64_t n : {r.counts.accounts, r.counts.faulty, r.counts.near_limit}) {
      next();
      if (server) append_integer(out, n);
    }
    next();
    if (server && r.counts.newest != 0) append_integer(out, r.counts.newest);
    next();
    if (server && r.counts.newest != 0) append_iso8601(out, clock_.at(r.counts.newest));
    next();
    if (server) out += r.counts.stopped ? '1' : '0';
  }

  char separator() const { return delimiter_ == Delimiter::Comma ? ',' : '\t'; }
  void end_row(std::string& out) const { out += delimiter_ == Delimiter::Comma ? "\r\n" : "\n"; }

  const ReportInfo& info_;
  Extras extras_;
  Delimiter delimiter_;
  const LocalClock& clock_;
};

}  // namespace

std::vector<std::string> delimited_header(const ReportInfo& info) {
  const Extras extras = extras_of(info);
  std::vector<std::string> names;
  if (info.kind == ReportKind::Summary) names = {"kind", "id", "username", "domain", "reseller"};
  if (extras.history_names) names = {"id", "username"};
  if (info.kind == ReportKind::Fleet) {
    names = {"kind",     "server",          "id",
             "username", "domain",          "reseller",
             "accounts", "faulty_accounts", "near_limit_accounts",
             "newest",   "newest_iso",      "stopped"};
  }
  for (const char* n : {"from", "from_iso", "to", "to_iso"}) names.emplace_back(n);
  for (const auto& shown : info.columns.request_order) {
    const ReportColumn& c = info.columns.columns[shown.column];
    if (shown.mysql_figures) {
      for (const char* figure : {"_usage", "_limit"}) names.push_back(std::string(db::kMysqlPrefix) + c.name + figure);
    } else {
      for (const char* figure : {"_usage", "_limit", "_faults"}) names.push_back(c.name + figure);
    }
  }
  if (extras.mysql_counts) {
    names.push_back(std::string(db::kMysqlPrefix) + "samples");
    names.push_back(std::string(db::kMysqlPrefix) + "restricted");
  }
  if (extras.fault_times) {
    for (const char* n : {"any_faults", "first_fault", "first_fault_iso", "last_fault", "last_fault_iso"})
      names.emplace_back(n);
  }
  if (extras.streak)
    for (const char* n : {"streak_buckets", "streak_first", "streak_first_iso", "streak_last", "streak_last_iso"})
      names.emplace_back(n);
  return names;
}

void append_text_field(std::string& out, std::string_view text, Delimiter delimiter) {
  std::string clean = delimiter == Delimiter::Tab ? tsv_field_text(text) : field_text(text);
  if (!clean.empty() && (clean[0] == '=' || clean[0] == '+' || clean[0] == '-' || clean[0] == '@')) {
    clean.insert(clean.begin(), '\'');
  }
  if (delimiter == Delimiter::Tab || clean.find_first_of(",\"") == std::string::npos) {
    out += clean;
    return;
  }
  out += '"';
  for (const char c : clean) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

namespace {

std::string rows_text(const ReportInfo& info, std::initializer_list<const RecordList*> lists,
                      const DelimitedOptions& options) {
  const LocalClock utc;
  const RowWriter rows(info, options, options.clock ? *options.clock : utc);
  std::string out;
  std::size_t count = 0;
  for (const RecordList* list : lists) count += list->size();
  out.reserve(256 + count * (96 + info.columns.columns.size() * 48));
  rows.header(out);
  Record r;
  for (const RecordList* list : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      list->get(i, r);
      list->done_before(i);
      rows.row(out, r);
    }
  }
  return out;
}

}  // namespace

std::string delimited_text(const Report& report, const DelimitedOptions& options) {
  return rows_text(report.info, {&report.records, &report.resellers}, options);
}

std::string fleet_delimited_text(const FleetReport& report, const DelimitedOptions& options) {
  return rows_text(report.info, {&report.servers, &report.accounts}, options);
}

}  // namespace tessaro::report
