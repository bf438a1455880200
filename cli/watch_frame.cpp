// Frame layout: fixed lines (the window, the view's header, the column headers), then as many
// lines of the records and the notes after them as fit, each in the gutter's two cells and cut
// to the screen's width, so that no line ever wraps and the screen never scrolls.
#include "cli/watch_frame.h"

#include <algorithm>
#include <utility>

#include "report/safe_text.h"

namespace tessaro::cli {
namespace {

constexpr char kEsc = '\x1b';

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The fixed lines of a frame: the table's window line(s), the view's header, the column headers.
std::vector<std::string> fixed_lines(const TableText& table, const FrameParts& parts) {
  std::vector<std::string> out;
  const std::size_t head = table.line_at(table.sections.head);
  const std::size_t records = table.line_at(table.sections.records);
  for (std::size_t k = 0; k < head; ++k) out.emplace_back(table.line(k));
  out.insert(out.end(), parts.header.begin(), parts.header.end());
  for (std::size_t k = head; k < records; ++k) out.push_back(std::string(kGutter, ' ') + std::string(table.line(k)));
  return out;
}

// Lines `first` to `first + count` of what follows them: the records with their gutter, then the
// notes; or the help.
std::vector<std::string> body_lines(const TableText& table, const FrameParts& parts, std::size_t first,
                                    std::size_t count) {
  if (!parts.help.empty())
    return {parts.help.begin(), parts.help.begin() + static_cast<std::ptrdiff_t>(std::min(count, parts.help.size()))};
  std::vector<std::string> out;
  const std::size_t records = table.line_at(table.sections.records);
  const std::size_t tail = table.line_at(table.sections.tail);
  const std::size_t end = table.starts.empty() ? 0 : table.starts.size() - 1;
  for (std::size_t k = records + first; k < end && out.size() < count; ++k) {
    if (k < tail) {
      const std::size_t i = k - records;
      std::string line(1, i == parts.selected ? '>' : ' ');
      line += i < parts.marks.size() ? parts.marks[i] : ' ';
      line += table.line(k);
      out.push_back(std::move(line));
    } else {
      out.push_back(std::string(kGutter, ' ') + std::string(table.line(k)));
    }
  }
  return out;
}

// `line` cut to `cells` cells, and the cells it then takes.
std::pair<std::string, std::size_t> cut(std::string_view line, std::size_t cells) {
  std::string out;
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == kEsc && i + 1 < line.size() && line[i + 1] == '[') {
      // A colour sequence: up to and including its final letter.
      std::size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      out.append(line.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(line[i])), line.size() - i);
    const std::string_view character = line.substr(i, n);
    const std::size_t w = report::display_width(character);
    if (used + w > cells) {
      // Colours do not run on past a cut line.
      if (out.find(kEsc) != std::string::npos) out += "\x1b[0m";
      break;
    }
    out.append(character);
    used += w;
    i += n;
  }
  return {std::move(out), used};
}

}  // namespace

void TableText::index_lines() {
  starts.clear();
  for (std::size_t at = 0; at < text.size();) {
    starts.push_back(at);
    const std::size_t feed = text.find('\n', at);
    at = feed == std::string::npos ? text.size() : feed + 1;
  }
  starts.push_back(text.size());
}

std::size_t TableText::line_at(std::size_t at) const {
  return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
}

std::string_view TableText::line(std::size_t k) const {
  std::string_view s = std::string_view(text).substr(starts[k], starts[k + 1] - starts[k]);
  if (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::size_t body_rows(const TableText& table, const FrameParts& parts, std::size_t rows) {
  const std::size_t fixed = fixed_lines(table, parts).size();
  return rows > fixed ? rows - fixed : 0;
}

std::string clipped(std::string_view line, std::size_t cells) { return cut(line, cells).first; }

std::string frame_text(const TableText& table, const FrameParts& parts, const ScreenStrings& screen, ScreenSize size) {
  std::vector<std::string> lines = fixed_lines(table, parts);
  lines.resize(std::min(lines.size(), size.rows));
  for (auto& line : body_lines(table, parts, parts.scroll, size.rows - lines.size())) lines.push_back(std::move(line));
  std::string out = screen.sync_begin;
  out += screen.home;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    auto [text, cells] = cut(lines[i], size.columns);
    out += text;
    // A line that fills the screen's width leaves the cursor on its last cell, which clearing
    // to the end of the line would erase.
    if (cells < size.columns) out += screen.clear_line;
  }
  // No line feed after the screen's last line: it would scroll the screen.
  if (lines.size() < size.rows) {
    if (!lines.empty()) out += "\r\n";
    out += screen.clear_below;
  }
  out += screen.sync_end;
  return out;
}

std::string plain_frame_line(std::string_view when) { return "--- " + std::string(when) + " ---\n"; }

}  // namespace tessaro::cli
