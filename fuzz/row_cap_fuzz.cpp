// Fuzz target: capping the rows a statement may return (its LIMIT clause). Bytes 0-1 give the
// ceiling; the rest is the statement text.
#include "core/numbers.h"
#include "core/text.h"
#include "db/queries/brell_history.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 2) return 0;
  const std::uint64_t ceiling = data[0] == 0xFF ? db::kBrellRowCeiling : std::uint64_t{data[0]} * 256 + data[1];
  const std::string_view sql = fuzz::as_text(data + 2, size - 2);
  const std::string capped = db::cap_row_count(sql, ceiling);

  // Either the text had a LIMIT that is not a plain number (kept as it was), or the last LIMIT
  // now holds a count no larger than the ceiling.
  const std::string upper = core::ascii_upper(capped);
  const auto at = upper.rfind(" LIMIT ");
  fuzz::expect(at != std::string::npos, "no LIMIT after capping", capped);
  std::string_view count = std::string_view(upper).substr(at + 7);
  count = count.substr(0, count.find(" OFFSET "));
  const auto n = core::parse_u64(core::trim(count));
  if (n) fuzz::expect(*n <= ceiling, "LIMIT above the ceiling", capped);
  return 0;
}
