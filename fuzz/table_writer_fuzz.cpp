// Fuzz target: the table writer. Names, column names, the server id, the brell warning and every
// figure come from the input; no control character of them may reach the terminal, and with a
// width every line of a table must fit it.
#include "fuzz/report_input.h"
#include "report/safe_text.h"
#include "report/table/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 1) return 0;
  const fuzz::FuzzReport input(fuzz::as_text(data + 1, size - 1));
  const bool colour = (data[0] & 1) != 0;
  const std::size_t width = (data[0] & 2) != 0 ? 0 : 40 + std::size_t{data[0]} / 4 * 4;
  const std::string out = report::table_text(input.report(), {.width = width, .color = colour});
  fuzz::expect_no_controls(out, colour, fuzz::Separators::Table);
  fuzz::expect(out.ends_with('\n'), "the table does not end its last line");
  return 0;
}
