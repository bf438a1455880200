// The table text: the window line, one table per record list with its two header lines, the
// counts, and the notes on left-out columns, gaps in the data and brell.
#include "report/table/table.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/db_type.h"
#include "core/posix.h"
#include "report/safe_text.h"
#include "report/table/table_layout.h"

namespace tessaro::report {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

void pad(std::string& out, std::size_t cells) { out.append(cells, ' '); }

std::string folded_at_spaces(std::string_view text, std::size_t width) {
  if (width == 0 || display_width(text) <= width) return std::string(text);
  std::string out;
  std::size_t used = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    const std::size_t w = display_width(word);
    if (used > 0 && used + 1 + w > width) {
      out += "\n  ";
      used = 2;
    } else if (used > 0) {
      out += ' ';
      ++used;
    }
    out += word;
    used += w;
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  }
  return out;
}

// Keeps the words of a name on one line when prose is folded (outside text never holds it: its
// controls are escaped).
constexpr char kNoBreak = '\x01';

// A line of prose (the window, the notes) folded at spaces to the terminal's width, if any.
std::string folded(std::string_view text, std::size_t width) {
  std::string out = folded_at_spaces(text, width);
  std::replace(out.begin(), out.end(), kNoBreak, ' ');
  return out;
}

// Numbers are aligned on the right, texts (names, times, the marker) on the left.
bool is_number(CellKind k) {
  return k == CellKind::Id || k == CellKind::AllFaults || (k >= CellKind::Newest && k <= CellKind::NearCount) ||
         k >= CellKind::Usage;
}

class TableWriter {
 public:
  TableWriter(const ReportInfo& info, const TableOptions& options, const LocalClock& clock,
              TableSections* sections = nullptr)
      : info_(info), options_(options), clock_(clock), sections_(sections) {}

  std::string write(const FleetReport& fleet) {
    window_line();
    out_ += '\n';
    table(TableKind::Servers, fleet.servers);
    std::size_t stopped = 0;
    Record r;
    for (std::size_t i = 0; i < fleet.servers.size(); ++i) {
      fleet.servers.get(i, r);
      stopped += r.counts.stopped ? 1 : 0;
    }
    count_line(fleet.servers.size(), "server", "servers");
    if (stopped > 0)
      fmt::format_to(std::back_inserter(out_), "{} stopped (no sample for {})\n", stopped, length_text(kStoppedAfter));
    out_ += "\nAccounts across servers\n";
    table(TableKind::FleetAccounts, fleet.accounts);
    accounts_line(fleet.accounts.size());
    left_out_note();
    left_out_marks_note();
    return std::move(out_);
  }

  std::string write(const Report& report) {
    window_line();
    hourly_line();
    if (info_.kind == ReportKind::History) {
      table(TableKind::Buckets, report.records);
      cut_count_line(report.records.size(), info_.accounts_before_limit, "bucket", "buckets", ", the newest");
    } else {
      table(TableKind::Accounts, report.records);
      cut_count_line(report.records.size(), info_.accounts_before_limit, "account", "accounts", "");
      if (report.resellers.size() > 0) {
        out_ += "\nResellers\n";
        table(TableKind::Resellers, report.resellers);
        cut_count_line(report.resellers.size(), info_.resellers_before_limit, "reseller", "resellers", "");
      }
    }
    left_out_note();
    left_out_marks_note();
    data_note();
    brell_note();
    return std::move(out_);
  }

 private:
  std::string time_text(std::int64_t instant, bool seconds) const {
    std::string s;
    const LocalTime t = clock_.at(instant);
    append_date(s, t);
    s += ' ';
    append_clock(s, t, seconds);
    s += ' ';
    append_offset(s, t.offset);
    return s;
  }

  // A line of prose, folded to the terminal's width.
  void prose(const std::string& line) {
    out_ += folded(line, options_.width);
    out_ += '\n';
  }

  void window_line() {
    const bool seconds = clock_.at(info_.from).second != 0 || clock_.at(info_.to).second != 0;
    std::string line = info_.kind == ReportKind::History ? fmt::format("Account {} in {} buckets, window ",
                                                                       info_.account, length_text(info_.bucket_width))
                                                         : std::string("Window ");
    const std::string server = info_.kind == ReportKind::Fleet
                                   ? std::string("all servers")
                                   : "server " + terminal_text(info_.server_id, options_.charset);
    fmt::format_to(std::back_inserter(line), "{} to {} ({}), {}, {}", time_text(info_.from, seconds),
                   time_text(info_.to, seconds), length_text(info_.to - info_.from), server,
                   core::backend_kind(info_.database).display_name);
    prose(line);
  }

  // Where the history's rows come from the hourly aggregate and are an hour wide.
  void hourly_line() {
    if (info_.kind != ReportKind::History || !info_.hourly || !info_.hour_rows) return;
    prose(fmt::format("Hourly aggregates from {} to {}: one row per hour there, finer buckets cannot be filled",
                      time_text(info_.hourly->start, false), time_text(info_.hourly->end + 1, false)));
  }

  // How many lines, and of how many before --limit cut the list.
  void cut_count_line(std::size_t shown, std::size_t before, std::string_view one, std::string_view many,
                      std::string_view which) {
    if (shown < before) {
      fmt::format_to(std::back_inserter(out_), "{} of {} {} (--limit {}{})\n", shown, before, many, info_.limit, which);
    } else {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", shown, shown == 1 ? one : many);
    }
  }

  void count_line(std::size_t n, std::string_view one, std::string_view many) { cut_count_line(n, n, one, many, ""); }
  void accounts_line(std::size_t shown) {
    cut_count_line(shown, info_.accounts_before_limit, "account", "accounts", "");
  }

  void styled(std::string_view text, Style style) {
    const bool color = options_.color && style != Style::Plain;
    if (color) out_ += style == Style::Fault ? kRed : kYellow;
    out_ += text;
    if (color) out_ += kReset;
  }

  // Writes one line of cells; `text(column, cell)` fills a cell and gives its style. The group
  // labels stand on the left of their groups; other cells as their column aligns.
  enum class Cells { GroupLabels, Aligned };
  template <class Fill>
  void line(const TableLayout& layout, Cells kind, Fill text) {
    const TableColumn* last = nullptr;
    std::size_t owed = 0;  // padding not yet written: none is written at the end of a line
    std::size_t over = 0;  // cells written past their columns (a group label wider than its column)
    std::string cell;
    for (const auto& c : layout.columns()) {
      if (!c.shown) continue;
      if (last) owed += last->group_id == c.group_id ? TableLayout::kGap : TableLayout::kGroupGap;
      cell.clear();
      const Style style = text(c, cell);
      const std::size_t w = display_width(cell);
      const std::size_t space = c.width > w ? c.width - w : 0;
      const bool right = kind == Cells::Aligned && is_number(c.kind);
      if (right) owed += space;
      if (!cell.empty()) {
        const std::size_t taken = std::min(owed, over);
        pad(out_, owed - taken);
        over -= taken;
        owed = 0;
        styled(cell, style);
        over += w > c.width ? w - c.width : 0;
      }
      if (!right) owed += space;
      last = &c;
    }
    out_ += '\n';
  }

  // Where a column's cells go in a line: its first cell, its width, and whether numbers align
  // on the right.
  struct Place {
    const TableColumn* column;
    std::size_t start;
    bool right;
  };
  static std::vector<Place> places(const TableLayout& layout) {
    std::vector<Place> out;
    std::size_t at = 0;
    const TableColumn* last = nullptr;
    for (const auto& c : layout.columns()) {
      if (!c.shown) continue;
      if (last) at += last->group_id == c.group_id ? TableLayout::kGap : TableLayout::kGroupGap;
      out.push_back({&c, at, is_number(c.kind)});
      at += c.width;
      last = &c;
    }
    return out;
  }

  // A line of cells as line() writes it, without colour: every cell of plain text (one byte a
  // cell) at most its column's width is copied into a line of spaces at its place, and the line
  // ends after its last cell. False, with nothing written, for a line with any other cell.
  template <class Fill>
  bool line_in_place(std::span<const Place> places, std::size_t width, Fill text) {
    const std::size_t begin = out_.size();
    out_.append(width, ' ');
    std::size_t end = begin;
    for (const Place& p : places) {
      cell_.clear();
      (void)text(*p.column, cell_);
      if (cell_.empty()) continue;
      const bool plain = std::all_of(cell_.begin(), cell_.end(), [](char ch) { return ch >= ' ' && ch < 0x7f; });
      if (!plain || cell_.size() > p.column->width) {
        out_.resize(begin);
        return false;
      }
      const std::size_t at = begin + p.start + (p.right ? p.column->width - cell_.size() : 0);
      std::copy(cell_.begin(), cell_.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
      end = at + cell_.size();
    }
    out_.resize(end);
    out_ += '\n';
    return true;
  }

  void table(TableKind kind, const RecordList& records) {
    TableLayout layout(kind, info_, options_.near_limit_percent, clock_, options_.charset);
    Record r;
    for (std::size_t i = 0; i < records.size(); ++i) {
      records.get(i, r);
      layout.measure(r);
    }
    layout.fit(options_.width);
    const bool first = !marked_;
    if (first && sections_ != nullptr) sections_->head = out_.size();
    line(layout, Cells::GroupLabels, [](const TableColumn& c, std::string& cell) {
      cell += c.group;
      return Style::Plain;
    });
    line(layout, Cells::Aligned, [](const TableColumn& c, std::string& cell) {
      cell += c.header;
      return Style::Plain;
    });
    if (first && sections_ != nullptr) sections_->records = out_.size();
    // Every line is at most the layout's width (plus colour codes): one allocation for them all,
    // in huge pages where it is long (a fault per 4 KiB of a long history's table cost more than
    // writing it).
    out_.reserve(out_.size() + records.size() * (layout.line_width() + 24));
    core::advise_huge_pages(out_.data(), out_.capacity());
    const std::vector<Place> at = places(layout);
    const std::size_t width = layout.line_width();
    LocalTime previous;
    for (std::size_t i = 0; i < records.size(); ++i) {
      records.get(i, r);
      records.done_before(i);
      const auto fill = [&](const TableColumn& c, std::string& cell) {
        return layout.cell(c, r, i == 0 ? nullptr : &previous, cell);
      };
      if (options_.color || !line_in_place(at, width, fill)) line(layout, Cells::Aligned, fill);
      if (kind == TableKind::Buckets) previous = clock_.at(r.from);
      if (layout.marked_by_left_out(r)) ++marked_by_left_out_;
    }
    if (first && sections_ != nullptr) sections_->tail = out_.size();
    marked_ = true;
    for (auto& name : layout.left_out())
      if (std::find(left_out_.begin(), left_out_.end(), name) == left_out_.end()) left_out_.push_back(std::move(name));
  }

  void left_out_note() {
    if (left_out_.empty()) return;
    std::vector<std::string> labels = left_out_;
    for (auto& label : labels) std::replace(label.begin(), label.end(), ' ', kNoBreak);
    prose(fmt::format("Left out to fit {} columns: {} (--show picks the columns)", options_.width,
                      fmt::join(labels, ", ")));
  }

  void left_out_marks_note() {
    if (marked_by_left_out_ == 0) return;
    prose(fmt::format("Note: the ! or + of {} {} stands for figures in the columns left out", marked_by_left_out_,
                      marked_by_left_out_ == 1 ? "line" : "lines"));
  }

  void data_note() {
    if (!info_.data_looked_up) return;
    if (!info_.data) {
      out_ += "Note: no data in this window\n";
      return;
    }
    const auto at = [this](std::int64_t t) { return time_text(t, clock_.at(t).second != 0); };
    if (info_.data->first - info_.from > options_.gap_tolerance) {
      prose(fmt::format("Note: the data begin at {}, {} after the window's start", at(info_.data->first),
                        length_text(info_.data->first - info_.from)));
    }
    if (info_.to - info_.data->last > options_.gap_tolerance) {
      prose(
          fmt::format("Note: the data end at {}, {} before the window's end (the collector stopped, or the window "
                      "reaches past now)",
                      at(info_.data->last), length_text(info_.to - info_.data->last)));
    }
  }

  void brell_note() {
    const auto& b = info_.brell;
    if (b.status != "error") return;
    std::string warning = b.message.value_or("");
    if (b.context) {
      for (const auto& [key, value] : *b.context) {
        const std::string placeholder = "%(" + key + ")s";
        for (auto at = warning.find(placeholder); at != std::string::npos;
             at = warning.find(placeholder, at + value.size())) {
          warning.replace(at, placeholder.size(), value);
        }
      }
    }
    prose("MySQL brell: " + terminal_text(warning, options_.charset));
  }

  const ReportInfo& info_;
  const TableOptions& options_;
  const LocalClock& clock_;
  std::vector<std::string> left_out_;   // the groups a table left out, each once
  std::size_t marked_by_left_out_ = 0;  // lines marked only for figures in left-out columns
  std::string out_;
  std::string cell_;  // a cell's text before it goes into out_
  TableSections* sections_;
  bool marked_ = false;  // the first table's sections are known
};

}  // namespace

std::string table_text(const Report& report, const TableOptions& options, TableSections* sections) {
  const LocalClock utc;
  return TableWriter(report.info, options, options.clock ? *options.clock : utc, sections).write(report);
}

std::string fleet_table_text(const FleetReport& report, const TableOptions& options) {
  const LocalClock utc;
  return TableWriter(report.info, options, options.clock ? *options.clock : utc).write(report);
}

}  // namespace tessaro::report
