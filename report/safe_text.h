// Text from outside (names, domains, resellers, server ids) made safe for the reader of each
// format: a terminal sees no control sequence and aligns by display width; a spreadsheet row
// keeps its shape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::report {

/// For a terminal: invalid UTF-8 becomes U+FFFD; C0 and C1 controls and DEL are shown as
/// "\xNN", and the characters that reorder or break a line (bidirectional controls, line and
/// paragraph separators) as "\uNNNN", so that none of them acts on the terminal.
std::string terminal_text(std::string_view text);

/// The cells `text` (as terminal_text gives it) takes on a terminal: wide characters two, combining
/// and other zero-width characters none.
std::size_t display_width(std::string_view text);

/// `text` (as terminal_text gives it) cut to at most `cells` cells, ending in "…" when it was cut.
std::string fit_cells(std::string_view text, std::size_t cells);

/// For a CSV or TSV field: invalid UTF-8 becomes U+FFFD, a tab or line break a space, and any
/// other control character U+FFFD, so that a value is always one field of one row.
std::string field_text(std::string_view text);

}  // namespace tessaro::report
