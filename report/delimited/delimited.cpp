// CSV and TSV rows from a report's records, written once into one buffer.
#include "report/delimited/delimited.h"

#include <charconv>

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

class RowWriter {
 public:
  RowWriter(const ReportInfo& info, const DelimitedOptions& options, const LocalClock& clock)
      : info_(info), delimiter_(options.delimiter), clock_(clock) {}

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
    for (const auto& shown : info_.columns.request_order) {
      const ReportColumn& c = info_.columns.columns[shown.column];
      const ColumnFigures& f = r.figures[shown.column];
      if (shown.mysql_figures) {
        const bool has = r.shows_mysql(c);
        next();
        if (has) append_number(out, f.mysql_usage);
        next();
        if (has) append_integer(out, f.mysql_limit);
        continue;
      }
      const bool figures = r.shows_qex(c) || r.kind != RecordKind::Server;  // a server sums a few columns
      next();
      if (figures) append_number(out, f.usage);
      next();
      if (figures) append_number(out, f.limit);
      next();
      append_integer(out, f.faults);
    }
    if (info_.streak) {
      // A reseller container without a streak of its own has none to show.
      next();
      if (r.streak) append_integer(out, r.streak->buckets);
      for (const std::int64_t t : {r.streak ? r.streak->first : 0, r.streak ? r.streak->last : 0}) {
        next();
        if (r.streak) append_integer(out, t);
        next();
        if (r.streak) append_iso8601(out, clock_.at(t));
      }
    }
    end_row(out);
  }

 private:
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
  Delimiter delimiter_;
  const LocalClock& clock_;
};

}  // namespace

std::vector<std::string> delimited_header(const ReportInfo& info) {
  std::vector<std::string> names;
  if (info.kind == ReportKind::Summary) names = {"kind", "id", "username", "domain", "reseller"};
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
  if (info.streak)
    for (const char* n : {"streak_buckets", "streak_first", "streak_first_iso", "streak_last", "streak_last_iso"})
      names.emplace_back(n);
  return names;
}

void append_text_field(std::string& out, std::string_view text, Delimiter delimiter) {
  std::string clean = field_text(text);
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
