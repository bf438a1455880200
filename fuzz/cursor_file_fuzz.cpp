// Fuzz target: the cursor file's parser. Any text is read without a crash; a text it accepts
// reads back from its own writing as the same state, so a saved cursor never changes meaning.
#include "cli/cursor_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  const auto state = cli::parse_cursor(fuzz::as_text(data, size));
  if (!state) return 0;
  const std::string text = cli::cursor_text(*state);
  fuzz::expect(fuzz::strict_utf8(text), "the written cursor is not UTF-8", text);
  const auto back = cli::parse_cursor(text);
  fuzz::expect(back.has_value(), "the written cursor does not read back", text);
  fuzz::expect(*back == *state, "the cursor reads back differently", text);
  return 0;
}
