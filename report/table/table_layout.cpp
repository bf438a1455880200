// Table columns: built from the report's columns, measured over the records in a first pass,
// then fitted to the terminal by leaving out whole groups in a fixed order.
#include "report/table/table_layout.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "report/table/figure_text.h"
#include "report/safe_text.h"
#include "report/figure_units.h"
#include "report/local_time.h"

namespace tessaro::report {
namespace {

// Names longer than this are cut even where the terminal has room.
constexpr std::size_t kUserCells = 20;
constexpr std::size_t kResellerCells = 16;
constexpr std::size_t kDomainCells = 28;
constexpr std::size_t kServerCells = 24;
// Names are cut to this before any figure is left out, and never below the narrowest.
constexpr std::size_t kComfortableName = 12;
constexpr std::size_t kNarrowestName = 6;

// A group's label: the resource and, once, the unit of its figures where one is needed.
std::string group_label(std::string_view name, Unit unit) {
  const std::string_view label = unit_label(unit);
  return label.empty() ? std::string(name) : std::string(name) + " " + std::string(label);
}

bool is_name(CellKind k) {
  return k == CellKind::User || k == CellKind::Reseller || k == CellKind::Domain || k == CellKind::Name ||
         k == CellKind::Server;
}

// How long ago, to the two largest units ("45s", "3m20s", "2h5m", "5d2h").
std::string age_text(std::int64_t seconds) {
  const std::int64_t grain = seconds >= 86400 ? 3600 : seconds >= 3600 ? 60 : 1;
  return length_text(seconds / grain * grain);
}

bool is_figure(CellKind k) { return k >= CellKind::Usage; }

bool is_streak(CellKind k) { return k >= CellKind::StreakBuckets && k <= CellKind::StreakLast; }

// The text of a figure cell for a value, as the column formats it.
void append_value(std::string& out, const TableColumn& c, double v) {
  if (c.kind == CellKind::Share || c.kind == CellKind::MysqlShare) return append_share(out, v);
  if (c.bytes) {
    append_iec(out, v);
    if (c.rate) out += "/s";
    return;
  }
  append_fixed(out, v, c.decimals);
}

// A limit: 0 is no limit.
void append_limit(std::string& out, const TableColumn& c, double v) {
  if (v == 0) {
    out += '-';
    return;
  }
  append_value(out, c, v);
}

// Decimals enough to read small figures, none for large ones; whole numbers (most limits) none.
int decimals_for(const TableColumn& c) {
  if (!c.fractional) return 0;
  const double largest = std::max(std::fabs(c.low), std::fabs(c.high));
  return largest < 10 ? 2 : largest < 10000 ? 1 : 0;
}

std::size_t value_width(const TableColumn& c, double v) {
  std::string s;
  append_value(s, c, v);
  return s.size();
}

}  // namespace

TableLayout::TableLayout(TableKind kind, const ReportInfo& info, double near_limit_percent, const LocalClock& clock,
                         Charset charset)
    : info_(info),
      near_(near_limit_percent),
      clock_(clock),
      charset_(charset),
      mysql_(kind != TableKind::Resellers && info.mysql == MysqlFigures::Wanted) {
  const std::size_t identity = next_group_++;
  add({.kind = CellKind::Marker, .group_id = identity});
  const auto ident = [&](CellKind k, const char* header, std::size_t cap) {
    add({.kind = k, .header = header, .group_id = identity, .max_cells = cap});
  };
  switch (kind) {
    case TableKind::FleetAccounts:
      ident(CellKind::Server, "SERVER", kServerCells);
      [[fallthrough]];  // then an account's columns
    case TableKind::Accounts:
      ident(CellKind::Id, "ID", 0);
      ident(CellKind::User, "USER", kUserCells);
      if (info.all_faults_column) ident(CellKind::AllFaults, "FAULTS", 0);
      add({.kind = CellKind::Reseller, .header = "RESELLER", .group_id = next_group_++, .max_cells = kResellerCells});
      if (info.fault_times) {
        const std::size_t g = next_group_++;
        add({.kind = CellKind::FirstFault, .group = "fault times", .header = "first", .group_id = g, .drop_rank = 2});
        add({.kind = CellKind::LastFault, .header = "last", .group_id = g, .drop_rank = 2});
      }
      add({.kind = CellKind::Domain,
           .header = "DOMAIN",
           .group_id = next_group_++,
           .drop_rank = 1,
           .max_cells = kDomainCells});
      break;
    case TableKind::Resellers:
      ident(CellKind::Id, "ID", 0);
      ident(CellKind::Name, "NAME", kUserCells);
      break;
    case TableKind::Buckets:
      ident(CellKind::Date, "DATE", 0);
      ident(CellKind::Time, "TIME", 0);
      break;
    case TableKind::Servers: {
      ident(CellKind::Server, "SERVER", kServerCells);
      ident(CellKind::Newest, "NEWEST", 0);
      const std::size_t counts = next_group_++;
      add({.kind = CellKind::Accounts, .group = "accounts", .header = "all", .group_id = counts});
      add({.kind = CellKind::Faulty, .header = "faulty", .group_id = counts});
      add({.kind = CellKind::NearCount, .header = "near", .group_id = counts});
      break;
    }
  }
  if (info.streak && kind != TableKind::Buckets) {
    const std::size_t g = next_group_++;
    add({.kind = CellKind::StreakBuckets,
         .group = "STREAK " + std::to_string(info.streak->at_least) + "/" + std::to_string(info.streak->of) + " of " +
                  length_text(info.streak->width),
         .header = "buckets",
         .group_id = g});
    add({.kind = CellKind::StreakFirst, .header = "first", .group_id = g});
    add({.kind = CellKind::StreakLast, .header = "last", .group_id = g});
  }
  add_figure_groups(info, kind);
}

void TableLayout::add(TableColumn c) { columns_.push_back(std::move(c)); }

void TableLayout::add_figure_groups(const ReportInfo& info, TableKind kind) {
  std::vector<std::size_t> groups;
  for (const auto& shown : info.columns.request_order) {
    if (shown.mysql_figures && !mysql_) continue;
    const ReportColumn& rc = info.columns.columns[shown.column];
    const std::size_t g = next_group_++;
    groups.push_back(g);
    const Unit unit = rc.resource != nullptr ? figure_unit(*rc.resource).unit : Unit::Count;
    const bool bytes = is_size(unit);
    const bool rate = unit == Unit::BytesPerSecond;
    // A name that is no resource is the command line's own text.
    const std::string label = rc.resource ? group_label(rc.resource->label, figure_unit(*rc.resource).unit)
                                          : fit_cells(terminal_text(rc.name, charset_), kUserCells, charset_);
    if (shown.mysql_figures) {
      const bool io = rc.mysql == db::MysqlFigure::Io;
      const std::string group = group_label(io ? "MySQL IO" : "MySQL CPU", figure_unit(rc.mysql).unit);
      add({.kind = CellKind::MysqlUsage,
           .figure = shown.column,
           .group = group,
           .header = "used",
           .group_id = g,
           .bytes = io});
      add({.kind = CellKind::MysqlLimit, .figure = shown.column, .header = "limit", .group_id = g, .bytes = io});
      add({.kind = CellKind::MysqlShare, .figure = shown.column, .header = "use%", .group_id = g});
      if (!io) add({.kind = CellKind::MysqlRestricted, .figure = shown.column, .header = "restr", .group_id = g});
      continue;
    }
    // A server has its accounts' faults in every column, their summed figures in a few.
    if (kind == TableKind::Servers && !Record::summed(rc)) {
      add({.kind = CellKind::Faults, .figure = shown.column, .group = label, .header = "faults", .group_id = g});
      continue;
    }
    add({.kind = CellKind::Usage,
         .figure = shown.column,
         .group = label,
         .header = kind == TableKind::Servers ? "used" : "avg",
         .group_id = g,
         .bytes = bytes,
         .rate = rate});
    add({.kind = CellKind::Limit,
         .figure = shown.column,
         .header = "limit",
         .group_id = g,
         .bytes = bytes,
         .rate = rate});
    add({.kind = CellKind::Share, .figure = shown.column, .header = "use%", .group_id = g});
    add({.kind = CellKind::Faults, .figure = shown.column, .header = "faults", .group_id = g});
  }
  // Left out when too narrow: the domain first, then the fault times, then the figure groups
  // from the last one backwards, then the reseller, then the first figure group.
  const int n = static_cast<int>(groups.size());
  for (auto& c : columns_) {
    const auto at = std::find(groups.begin(), groups.end(), c.group_id);
    if (at != groups.end())
      c.drop_rank = at == groups.begin() ? n + 4 : 3 + (n - 1 - static_cast<int>(at - groups.begin()));
    if (c.kind == CellKind::Reseller) c.drop_rank = n + 3;
  }
}

bool TableLayout::near(double usage, double limit) const {
  const auto share = share_percent(usage, limit);
  return share && *share >= near_;
}

void TableLayout::append_fault_time(std::string& out, std::int64_t instant) const {
  const LocalTime t = clock_.at(instant);
  if (!clock_.at(info_.from).same_day(clock_.at(info_.to - 1))) {
    std::string date;
    append_date(date, t);
    out.append(date, 5, std::string::npos);  // MM-DD
    out += ' ';
  }
  append_clock(out, t, false);
}

bool TableLayout::column_shown(std::size_t figure, CellKind kind) const {
  const auto& shown = kind == CellKind::Faults ? faults_shown_ : mysql_shown_;
  return figure < shown.size() && shown[figure] != 0;
}

void TableLayout::note_shown_figures() {
  const std::size_t n = info_.columns.columns.size();
  faults_shown_.assign(n, 0);
  mysql_shown_.assign(n, 0);
  for (const auto& c : columns_) {
    if (c.kind == CellKind::Faults) faults_shown_[c.figure] = c.shown ? 1 : 0;
    if (c.kind == CellKind::MysqlUsage) mysql_shown_[c.figure] = c.shown ? 1 : 0;
  }
}

TableLayout::Marks TableLayout::marks(const Record& r, bool shown_only) const {
  Marks m;
  const auto& columns = info_.columns.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnFigures& f = r.figures[i];
    if (columns[i].qex && r.has_qex_row && (!shown_only || column_shown(i, CellKind::Faults))) {
      m.faults = m.faults || f.faults > 0;
      m.near = m.near || near(f.usage.value(), f.limit.value());
    }
    if (mysql_ && r.shows_mysql(columns[i]) && r.has_mysql_samples &&
        (!shown_only || column_shown(i, CellKind::MysqlUsage))) {
      m.near = m.near || near(f.mysql_usage.value(), static_cast<double>(f.mysql_limit));
      m.faults = m.faults || (columns[i].mysql == db::MysqlFigure::Cpu && r.mysql_restricted > 0);
    }
  }
  if (info_.all_faults_column && r.any_faults > 0) m.faults = true;
  return m;
}

std::string TableLayout::marker(const Record& r) const {
  const Marks m = marks(r, false);
  return std::string(m.faults ? "!" : " ") + (m.near ? "+" : " ");
}

bool TableLayout::marked_by_left_out(const Record& r) const {
  const Marks all = marks(r, false);
  const Marks shown = marks(r, true);
  return (all.faults && !shown.faults) || (all.near && !shown.near);
}

void TableLayout::measure(const Record& r) {
  for (auto& c : columns_) {
    std::optional<double> v;
    const ColumnFigures* f = is_figure(c.kind) ? &r.figures[c.figure] : nullptr;
    const bool mysql_here = f && r.shows_mysql(info_.columns.columns[c.figure]);
    const bool qex_here = r.has_qex_row;
    const bool sampled = mysql_here && r.has_mysql_samples;
    switch (c.kind) {
      case CellKind::Id: v = static_cast<double>(r.id); break;
      case CellKind::AllFaults: v = static_cast<double>(r.any_faults); break;
      case CellKind::Accounts: v = static_cast<double>(r.counts.accounts); break;
      case CellKind::Faulty: v = static_cast<double>(r.counts.faulty); break;
      case CellKind::NearCount: v = static_cast<double>(r.counts.near_limit); break;
      case CellKind::Time: seconds_ = seconds_ || clock_.at(r.from).second != 0; break;
      case CellKind::FirstFault:
      case CellKind::LastFault: {
        std::string text;
        cell(c, r, nullptr, text);
        c.width = std::max(c.width, text.size());
        break;
      }
      case CellKind::Usage:
        if (qex_here) v = f->usage.value();
        break;
      case CellKind::Limit:
        if (qex_here && f->limit.value() != 0) v = f->limit.value();
        break;
      case CellKind::Share:
        if (qex_here) v = share_percent(f->usage.value(), f->limit.value());
        break;
      case CellKind::Faults:
        if (qex_here) v = static_cast<double>(f->faults);
        break;
      case CellKind::MysqlUsage:
        if (sampled) v = f->mysql_usage.value();
        break;
      case CellKind::MysqlLimit:
        if (mysql_here && r.has_mysql_limit && f->mysql_limit != 0) v = static_cast<double>(f->mysql_limit);
        break;
      case CellKind::MysqlShare:
        if (sampled) v = share_percent(f->mysql_usage.value(), static_cast<double>(f->mysql_limit));
        break;
      case CellKind::MysqlRestricted:
        if (sampled) v = static_cast<double>(r.mysql_restricted);
        break;
      default: break;
    }
    if (v) {
      c.low = std::min(c.low, *v);
      c.high = std::max(c.high, *v);
      c.fractional = c.fractional || *v != std::trunc(*v);
    }
    if (is_streak(c.kind)) {
      std::string text;
      cell(c, r, nullptr, text);
      c.width = std::max(c.width, text.size());
    }
    if (is_name(c.kind) || c.kind == CellKind::Newest) {
      const TableColumn uncut{.kind = c.kind, .max_cells = c.max_cells};
      std::string text;
      cell(uncut, r, nullptr, text);
      c.width = std::max(c.width, display_width(text));
    }
  }
}

void TableLayout::fit(std::size_t width) {
  for (auto& c : columns_) {
    if (c.kind == CellKind::Usage || c.kind == CellKind::Limit || c.kind == CellKind::MysqlUsage ||
        c.kind == CellKind::MysqlLimit)
      c.decimals = decimals_for(c);
    if (c.kind == CellKind::MysqlUsage) c.decimals = std::min(c.decimals, 1);  // brell's CPU has one decimal
    std::size_t w = c.kind == CellKind::Marker ? 2 : c.kind == CellKind::Date ? 10 : 0;
    if (c.kind == CellKind::Time) w = (seconds_ ? 8 : 5) + 7;
    if (c.bytes) w = kIecWidth + (c.rate ? 2 : 0);
    if (c.low <= c.high) w = std::max({w, value_width(c, c.low), value_width(c, c.high)});
    c.width = std::max({c.width, w, c.header.size()});
  }
  // A group's label may be wider than its columns: the last column takes the difference.
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].group.empty()) continue;
    std::size_t end = i, span = 0;
    for (; end < columns_.size() && columns_[end].group_id == columns_[i].group_id; ++end)
      span += columns_[end].width + (end > i ? kGap : 0);
    if (span < columns_[i].group.size()) columns_[end - 1].width += columns_[i].group.size() - span;
  }
  if (width == 0) return note_shown_figures();
  // Long names give way before figures do, down to a readable width; then groups are left out;
  // then names are cut further.
  shrink_names(width, kComfortableName);
  while (line_width() > width) {
    auto next = columns_.end();
    for (auto it = columns_.begin(); it != columns_.end(); ++it)
      if (it->shown && it->drop_rank > 0 && (next == columns_.end() || it->drop_rank < next->drop_rank)) next = it;
    if (next == columns_.end()) break;
    const std::size_t group = next->group_id;
    for (auto& c : columns_)
      if (c.group_id == group) c.shown = false;
  }
  shrink_names(width, kNarrowestName);
  note_shown_figures();
}

void TableLayout::shrink_names(std::size_t width, std::size_t floor) {
  // The widest name column loses a cell at a time.
  while (line_width() > width) {
    TableColumn* widest = nullptr;
    for (auto& c : columns_)
      if (c.shown && is_name(c.kind) && c.width > std::max(floor, c.header.size()) &&
          (widest == nullptr || c.width > widest->width))
        widest = &c;
    if (widest == nullptr) return;
    --widest->width;
  }
}

std::vector<std::string> TableLayout::left_out() const {
  std::vector<std::string> out;
  for (const auto& c : columns_)
    if (!c.shown && (!c.group.empty() || is_name(c.kind))) out.push_back(c.group.empty() ? c.header : c.group);
  return out;
}

std::size_t TableLayout::line_width() const {
  std::size_t w = 0;
  const TableColumn* last = nullptr;
  for (const auto& c : columns_) {
    if (!c.shown) continue;
    if (last) w += last->group_id == c.group_id ? kGap : kGroupGap;
    w += c.width;
    last = &c;
  }
  return w;
}

void TableLayout::streak_cell(CellKind kind, const Record& r, std::string& out) const {
  if (!r.streak) return;
  if (kind == CellKind::StreakBuckets) {
    append_fixed(out, static_cast<double>(r.streak->buckets), 0);
    return;
  }
  const LocalTime t = clock_.at(kind == CellKind::StreakFirst ? r.streak->first : r.streak->last);
  append_date(out, t);
  // Buckets of whole days start at midnight UTC, which the date says; others need the time.
  if (info_.streak->width % 86400 != 0 || t.offset != 0) {
    out += ' ';
    append_clock(out, t, false);
    out += ' ';
    append_offset(out, t.offset);
  }
}

Style TableLayout::cell(const TableColumn& c, const Record& r, const LocalTime* previous, std::string& out) const {
  if (is_figure(c.kind)) return figure_cell(c, r, out);
  const auto name = [&](const std::string& text) {
    out += fit_cells(terminal_text(text, charset_), c.width ? c.width : c.max_cells, charset_);
  };
  switch (c.kind) {
    case CellKind::Marker: {
      const std::string m = marker(r);
      out += m;
      return m[0] == '!' ? Style::Fault : m[1] == '+' ? Style::Near : Style::Plain;
    }
    case CellKind::Id: append_fixed(out, static_cast<double>(r.id), 0); break;
    case CellKind::User: name(r.kind == RecordKind::Reseller ? r.name : r.username); break;
    case CellKind::Reseller:
      if (r.kind != RecordKind::Reseller) name(r.reseller);
      break;
    case CellKind::Domain:
      if (r.kind != RecordKind::Reseller) name(r.domain);
      break;
    case CellKind::Name: name(r.name); break;
    case CellKind::Server: name(r.server); break;
    case CellKind::Newest: {
      if (r.counts.newest == 0) {
        out += "none";
      } else {
        out += age_text(std::min(info_.to, info_.timestamp) - r.counts.newest);
        out += " ago";
      }
      if (!r.counts.stopped) break;
      out += ", stopped";
      return Style::Fault;
    }
    case CellKind::Accounts: append_fixed(out, static_cast<double>(r.counts.accounts), 0); break;
    case CellKind::Faulty:
      append_fixed(out, static_cast<double>(r.counts.faulty), 0);
      return r.counts.faulty > 0 ? Style::Fault : Style::Plain;
    case CellKind::NearCount:
      append_fixed(out, static_cast<double>(r.counts.near_limit), 0);
      return r.counts.near_limit > 0 ? Style::Near : Style::Plain;
    case CellKind::Date: {
      const LocalTime t = clock_.at(r.from);
      if (previous == nullptr || !previous->same_day(t)) append_date(out, t);
      break;
    }
    case CellKind::Time: {
      const LocalTime t = clock_.at(r.from);
      append_clock(out, t, seconds_);
      out += ' ';
      append_offset(out, t.offset);
      break;
    }
    case CellKind::AllFaults:
      append_fixed(out, static_cast<double>(r.any_faults), 0);
      return r.any_faults > 0 ? Style::Fault : Style::Plain;
    case CellKind::FirstFault:
      if (r.first_fault) append_fault_time(out, *r.first_fault);
      break;
    case CellKind::LastFault:
      if (r.last_fault) append_fault_time(out, *r.last_fault);
      break;
    case CellKind::StreakBuckets:
    case CellKind::StreakFirst:
    case CellKind::StreakLast: streak_cell(c.kind, r, out); break;
    default: break;
  }
  return Style::Plain;
}

Style TableLayout::figure_cell(const TableColumn& c, const Record& r, std::string& out) const {
  const ColumnFigures* f = &r.figures[c.figure];
  const bool mysql_here = r.shows_mysql(info_.columns.columns[c.figure]);
  const auto share = [&](double usage, double limit) {
    const auto p = share_percent(usage, limit);
    if (!p) return Style::Plain;
    append_share(out, *p);
    return *p >= near_ ? Style::Near : Style::Plain;
  };
  switch (c.kind) {
    // A figure a source does not have is blank, never 0; an unlimited limit is "-".
    case CellKind::Usage:
      if (r.has_qex_row) append_value(out, c, f->usage.value());
      break;
    case CellKind::Limit:
      if (r.has_qex_row) append_limit(out, c, f->limit.value());
      break;
    case CellKind::Share:
      if (r.has_qex_row) return share(f->usage.value(), f->limit.value());
      break;
    case CellKind::Faults:
      if (!r.has_qex_row) break;
      append_fixed(out, static_cast<double>(f->faults), 0);
      return f->faults > 0 ? Style::Fault : Style::Plain;
    case CellKind::MysqlUsage:
      if (mysql_here && r.has_mysql_samples) append_value(out, c, f->mysql_usage.value());
      break;
    case CellKind::MysqlLimit:
      if (mysql_here && r.has_mysql_limit) append_limit(out, c, static_cast<double>(f->mysql_limit));
      break;
    case CellKind::MysqlShare:
      if (mysql_here && r.has_mysql_samples) return share(f->mysql_usage.value(), static_cast<double>(f->mysql_limit));
      break;
    case CellKind::MysqlRestricted:
      if (!mysql_here || !r.has_mysql_samples) break;
      append_fixed(out, static_cast<double>(r.mysql_restricted), 0);
      return r.mysql_restricted > 0 ? Style::Fault : Style::Plain;
    default: break;
  }
  return Style::Plain;
}

}  // namespace tessaro::report
