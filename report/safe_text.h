// Text from outside (names, domains, resellers, server ids) made safe for the reader of each
// format: a terminal sees no control sequence and aligns by display width; a spreadsheet row
// keeps its shape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::report {

/// What a terminal is written: UTF-8 (its locale's character set), or ASCII alone.
enum class Charset { Utf8, Ascii };

/// For a terminal: invalid UTF-8 becomes U+FFFD; C0 and C1 controls and DEL are shown as
/// "\xNN", and the characters that reorder or break a line (bidirectional controls, line and
/// paragraph separators) as "\uNNNN", so that none of them acts on the terminal; a backslash is
/// written "\\", so that no text can pass for an escape. For an ASCII terminal every other
/// character outside ASCII is escaped too ("\uNNNN", "\UNNNNNNNN").
std::string terminal_text(std::string_view text, Charset charset = Charset::Utf8);

/// The cells `text` (as terminal_text gives it) takes on a terminal: wide characters two, combining
/// and other zero-width characters none.
std::size_t display_width(std::string_view text);

/// `text` (as terminal_text gives it) cut to at most `cells` cells, ending in "…" ("~" for an
/// ASCII terminal) when it was cut; an escape is kept whole or left out whole.
std::string fit_cells(std::string_view text, std::size_t cells, Charset charset = Charset::Utf8);

/// For a CSV or TSV field: invalid UTF-8 becomes U+FFFD, a tab or line break a space, and any
/// other control character U+FFFD, so that a value is always one field of one row.
std::string field_text(std::string_view text);

/// For a TSV field, in the linear-TSV convention that Miller and PostgreSQL's COPY read: invalid
/// UTF-8 becomes U+FFFD; a tab, line feed, carriage return and backslash are written "\\t",
/// "\\n", "\\r" and "\\\\"; any other control character becomes U+FFFD.
std::string tsv_field_text(std::string_view text);

}  // namespace tessaro::report
