// Fuzz target: compiled time-zone files and the TZ rule strings in their footers. An input that
// starts with 'P' is a rule string; anything else is a zone file, read and then asked about
// instants and local times on both sides of its table.
#include <array>
#include <string>

#include "core/posix_tz.h"
#include "core/time_zone.h"
#include "core/tzif.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

constexpr std::array<std::int64_t, 8> kInstants{
    std::numeric_limits<std::int64_t>::min(), -9000000000, -1, 0, 1710054000, 2224713600, 253370764800,
    std::numeric_limits<std::int64_t>::max()};

void rule(std::string_view text) {
  const auto tz = core::parse_posix_tz(text);
  if (!tz) return;
  for (const int year : {-40000, 1970, 2024, 40000}) {
    const auto changes = tz->changes_in(year);
    expect(changes.size() == (tz->daylight ? 2U : 0U), "a year without exactly two changes", text);
  }
}

void zone(std::string_view bytes) {
  const auto data = core::parse_tzif(bytes);
  if (!data) return;
  expect(!data->types.empty(), "a zone without types");
  expect(data->times.size() == data->type_after.size(), "times and types of different lengths");
  rule(data->footer);
  const core::TimeZone z("fuzz", *data);
  for (const std::int64_t t : kInstants) {
    const core::ZoneOffset o = z.offset_at(t);
    bool known = false;
    for (const auto& type : data->types) known |= type.offset == o.offset;
    if (data->footer.empty()) expect(known, "an offset that no type has");
    (void)z.resolve(t);
    (void)z.to_local(t);
  }
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  const std::string_view input = fuzz::as_text(data, size);
  if (!input.empty() && input.front() == 'P') {
    fuzz::rule(input.substr(1));
  } else {
    fuzz::zone(input);
  }
  return 0;
}
