// The live view's keys and header. Keys that change what is read ask for a new read; the others
// only move the selection or the scrolling, or open the help.
#include "cli/watch_view.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "report/local_time.h"
#include "report/safe_text.h"

namespace tessaro::cli {
namespace {

constexpr std::string_view kWarn = "\x1b[1;31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kSeparator = "  |  ";

std::string age_text(std::int64_t seconds) {
  if (seconds < 120) return std::to_string(std::max<std::int64_t>(seconds, 0)) + " s";
  if (seconds < 120 * 60) return std::to_string(seconds / 60) + " min";
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

void drop_last_character(std::string& s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xc0) != 0x80) break;  // not a continuation byte: the character's first
  }
}

// Items joined by the separator into lines of at most `columns` cells.
std::vector<std::string> folded(const std::vector<std::string>& items, std::size_t columns) {
  std::vector<std::string> lines(1);
  std::size_t used = 0;
  for (const auto& item : items) {
    const std::size_t w = report::display_width(item);
    if (used > 0 && used + kSeparator.size() + w > columns) {
      lines.emplace_back();
      used = 0;
    }
    if (used > 0) {
      lines.back() += kSeparator;
      used += kSeparator.size();
    }
    lines.back() += item;
    used += w;
  }
  return lines;
}

// A line of the help: the keys in a column of their own, then what they do.
std::string key_line(std::string keys, std::string_view what) {
  keys.resize(std::max<std::size_t>(keys.size(), 10), ' ');
  return "  " + keys + " " + std::string(what);
}

std::vector<std::string> help_lines() {
  std::vector<std::string> out{"Keys:"};
  std::string letters;
  std::string names;
  for (const SortKey& s : kSortKeys) {
    letters += std::string(1, s.letter) + " ";
    names += (names.empty() ? "" : ", ") + std::string(s.label);
  }
  out.push_back(key_line(letters, "sort by " + names));
  for (const ActionKey& a : kActionKeys)
    out.push_back(key_line(a.letter == ' ' ? std::string("space") : std::string(1, a.letter), a.help));
  out.push_back(key_line("arrows", "move the selection; PgUp, PgDn, Home and End too"));
  out.push_back(key_line("Enter", "the selected account's history; Esc goes back"));
  out.push_back("Any key closes this help.");
  return out;
}

}  // namespace

LiveView::LiveView(ViewSettings settings, bool summary) : settings_(std::move(settings)), summary_view_(summary) {}

std::int64_t LiveView::window_end(std::int64_t now) const {
  const std::optional<std::int64_t> shown = follows() ? newest_ : frozen_;
  if (!shown) return now - 60 * back_;
  return *shown + 1 - 60 * back_;
}

void LiveView::freeze() {
  if (follows()) frozen_ = newest_;
}

Next LiveView::key(const Key& key, std::size_t page_rows) {
  if (key.kind == KeyKind::SyncReport) return Next::Nothing;
  if (input_ != Input::None) return edit(key);
  if (help_) {
    help_ = false;
    return Next::Redraw;
  }
  const auto action = action_of(key);
  if (!action) return Next::Nothing;
  return act(*action, page_rows);
}

Next LiveView::act(const KeyAction& a, std::size_t page_rows) {
  switch (a.action) {
    case Action::Sort:
      if (settings_.order_by == a.sort->order_by) return Next::Nothing;
      settings_.order_by = std::string(a.sort->order_by);
      settings_.reversed = false;
      return Next::Reread;
    case Action::Reverse: settings_.reversed = !settings_.reversed; return Next::Reread;
    case Action::Filter:
      input_ = Input::Filter;
      typed_ = settings_.filter;
      return Next::Redraw;
    case Action::Closeness:
      input_ = Input::Closeness;
      typed_.clear();
      return Next::Redraw;
    case Action::FaultsOnly:
      settings_.by_fault = settings_.by_fault ? std::nullopt : std::optional<std::string>("any");
      return Next::Reread;
    case Action::Window: {
      const auto* next = std::upper_bound(std::begin(kWindows), std::end(kWindows), settings_.window);
      settings_.window = next == std::end(kWindows) ? kWindows[0] : *next;
      return Next::Reread;
    }
    case Action::Pause:
      if (paused_) {
        paused_ = false;
        back_ = 0;
        frozen_.reset();
      } else {
        freeze();
        paused_ = true;
      }
      return Next::Reread;
    case Action::Earlier:
      freeze();
      ++back_;
      return Next::Reread;
    case Action::Later:
      if (back_ == 0) return Next::Nothing;
      if (--back_ == 0 && !paused_) frozen_.reset();
      return Next::Reread;
    case Action::Open:
      if (!summary_view_ || settings_.account || selected_ >= table_.ids.size()) return Next::Nothing;
      summary_ = settings_;
      settings_.account = table_.ids[selected_];
      settings_.window = kHistoryWindow;
      selected_ = 0;
      scroll_ = 0;
      return Next::Reread;
    case Action::Back:
      if (!summary_) return Next::Nothing;
      settings_ = *summary_;
      summary_.reset();
      return Next::Reread;
    case Action::Quit: return Next::Quit;
    case Action::Help: help_ = true; return Next::Redraw;
    default: return navigate(a.action, page_rows);
  }
}

Next LiveView::navigate(Action action, std::size_t page_rows) {
  if (table_.records == 0) return Next::Nothing;
  const std::size_t last = table_.records - 1;
  const std::size_t page = std::max<std::size_t>(page_rows, 2) - 1;
  switch (action) {
    case Action::Up: selected_ = selected_ > 0 ? selected_ - 1 : 0; break;
    case Action::Down: selected_ = std::min(selected_ + 1, last); break;
    case Action::PageUp: selected_ = selected_ > page ? selected_ - page : 0; break;
    case Action::PageDown: selected_ = std::min(selected_ + page, last); break;
    case Action::Top: selected_ = 0; break;
    case Action::Bottom: selected_ = last; break;
    default: return Next::Nothing;
  }
  selected_id_ = selected_ < table_.ids.size() ? std::optional(table_.ids[selected_]) : std::nullopt;
  keep_selection_visible(page_rows);
  return Next::Redraw;
}

Next LiveView::edit(const Key& key) {
  switch (key.kind) {
    case KeyKind::Text:
      if (input_ == Input::Closeness &&
          (key.text.size() != 1 || key.text[0] < '0' || key.text[0] > '9' || typed_.size() >= 3))
        return Next::Nothing;
      typed_ += key.text;
      return Next::Redraw;
    case KeyKind::Backspace: drop_last_character(typed_); return Next::Redraw;
    case KeyKind::Escape: input_ = Input::None; return Next::Redraw;
    case KeyKind::Enter: {
      const Input was = std::exchange(input_, Input::None);
      if (was == Input::Filter) {
        settings_.filter = typed_;
        return Next::Reread;
      }
      unsigned value = 0;
      const auto [p, ec] = std::from_chars(typed_.data(), typed_.data() + typed_.size(), value);
      if (typed_.empty() || ec != std::errc{} || value > 100) return Next::Redraw;
      settings_.percentage = value;
      return Next::Reread;
    }
    default: return Next::Nothing;
  }
}

void LiveView::keep_selection_visible(std::size_t page_rows) {
  if (page_rows == 0) return;
  if (selected_ < scroll_) scroll_ = selected_;
  if (selected_ >= scroll_ + page_rows) scroll_ = selected_ + 1 - page_rows;
}

void LiveView::table(TableText text, bool moved) {
  marks_.assign(text.records, ' ');
  if (moved) {
    std::unordered_map<std::int64_t, std::size_t> before;
    for (std::size_t i = 0; i < table_.ids.size(); ++i) before.emplace(table_.ids[i], i);
    for (std::size_t i = 0; i < text.ids.size() && i < marks_.size(); ++i) {
      const auto it = before.find(text.ids[i]);
      if (it != before.end() && it->second != i) marks_[i] = it->second > i ? '^' : 'v';
    }
  }
  // The selection stays on its account; without it, on its line.
  std::optional<std::size_t> at;
  if (selected_id_)
    for (std::size_t i = 0; i < text.ids.size(); ++i)
      if (text.ids[i] == *selected_id_) at = i;
  table_ = std::move(text);
  selected_ = at ? *at : std::min(selected_, table_.records > 0 ? table_.records - 1 : 0);
  selected_id_ = selected_ < table_.ids.size() ? std::optional(table_.ids[selected_]) : std::nullopt;
}

std::vector<std::string> LiveView::header_items(std::int64_t now, bool color) const {
  std::vector<std::string> items;
  if (!newest_) {
    items.emplace_back("no data yet");
  } else {
    const std::int64_t age = now - *newest_;
    std::string text = "data " + age_text(age) + " old";
    if (age > kStaleAge) text += " - is the collector running?";
    items.push_back(color && age > kStaleAge ? std::string(kWarn) + text + std::string(kReset) : text);
  }
  if (settings_.account) {
    items.push_back("account " + std::to_string(*settings_.account) + ": Esc for all accounts");
  } else if (summary_view_) {
    const SortKey* key = settings_.order_by ? sort_key_named(*settings_.order_by) : nullptr;
    const std::string by = key                  ? std::string(key->label)
                           : settings_.order_by ? report::terminal_text(*settings_.order_by)
                           : settings_.by_fault ? "faults"
                                                : "CPU";
    items.push_back("sorted by " + by + (settings_.reversed ? ", reversed" : ""));
    if (settings_.by_fault) items.push_back("only with faults (" + report::terminal_text(*settings_.by_fault) + ")");
    if (!settings_.filter.empty()) items.push_back("matching \"" + report::terminal_text(settings_.filter) + "\"");
  }
  items.push_back("near a limit from " + std::to_string(settings_.percentage) + "%");
  if (paused_) items.emplace_back("PAUSED");
  if (back_ > 0) items.push_back(std::to_string(back_) + " min back");
  items.emplace_back("? keys, q quits");
  return items;
}

FrameParts LiveView::parts(std::int64_t now, ScreenSize size, bool color) const {
  FrameParts p;
  if (input_ == Input::Filter) {
    p.header.push_back("only accounts whose user, domain or reseller holds: " + report::terminal_text(typed_) +
                       "_  (Enter applies, Esc cancels)");
  } else if (input_ == Input::Closeness) {
    p.header.push_back("near a limit from (0-100 %): " + typed_ + "_  (Enter applies, Esc cancels)");
  } else {
    p.header = folded(header_items(now, color), size.columns);
  }
  if (help_) p.help = help_lines();
  p.selected = table_.ids.empty() ? SIZE_MAX : selected_;
  p.marks = marks_;
  p.scroll = scroll_;
  // Scrolled so that the selection is on the screen.
  const std::size_t rows = body_rows(table_, p, size.rows);
  if (rows > 0 && table_.records > 0) {
    if (selected_ < p.scroll) p.scroll = selected_;
    if (selected_ >= p.scroll + rows) p.scroll = selected_ + 1 - rows;
    // At the last record, the counts and notes under it come into view as far as they fit.
    const std::size_t lines = table_.starts.empty() ? 0 : table_.starts.size() - 1;
    const std::size_t body = lines - std::min(lines, table_.line_at(table_.sections.records));
    if (selected_ + 1 == table_.records && body > rows) p.scroll = std::max(p.scroll, std::min(selected_, body - rows));
  }
  return p;
}

}  // namespace tessaro::cli
