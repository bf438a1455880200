// A live view's frames: the table's text placed on a screen of a given size (its window line and
// the view's header on top, the column headers held, the records and notes below them scrolled,
// a gutter for the selection and the changed ranks), written in one piece that overwrites the
// screen; and the frames of a view whose output is no terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/terminal.h"
#include "report/table/table.h"

namespace tessaro::cli {

/// A report's table as a view holds it: its text at the view's width, where its parts begin, and
/// the accounts of its record lines in their order (a summary's; a history's are its buckets').
struct TableText {
  std::string text;
  report::TableSections sections;
  std::vector<std::int64_t> ids;
  std::size_t records = 0;
  std::vector<std::size_t> starts;  // where each line begins (index_lines), then the text's end

  /// Records where the lines begin, so that a frame reads only the lines it shows.
  void index_lines();
  /// The number of lines before the byte offset `at` (a line start).
  std::size_t line_at(std::size_t at) const;
  /// Line k without its line feed.
  std::string_view line(std::size_t k) const;
};

/// Cells a frame's lines start with: the selection mark and the rank mark.
inline constexpr std::size_t kGutter = 2;

/// What a frame shows besides the table.
struct FrameParts {
  std::vector<std::string> header;  // the view's lines under the window line
  std::vector<std::string> help;    // shown instead of the records when not empty
  std::size_t selected = SIZE_MAX;  // the record line marked as selected
  std::size_t scroll = 0;           // the first line of the records and notes shown
  std::vector<char> marks;          // per record line: '^' up since the last minute, 'v' down
};

/// How many lines of records and notes a screen of `rows` has room for under the fixed lines.
std::size_t body_rows(const TableText& table, const FrameParts& parts, std::size_t rows);

/// `line` cut to `cells` cells; colour sequences are kept and take none.
std::string clipped(std::string_view line, std::size_t cells);

/// The frame: synchronized output where the terminal has it, the cursor home, every line of the
/// screen overwritten and cleared to its end, the rest of the screen cleared.
std::string frame_text(const TableText& table, const FrameParts& parts, const ScreenStrings& screen, ScreenSize size);

/// The line a view whose output is no terminal writes before each frame.
std::string plain_frame_line(std::string_view when);

}  // namespace tessaro::cli
