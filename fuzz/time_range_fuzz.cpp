// Fuzz target: durations, periods, local date-times and time units, in zones with and without
// daylight-saving gaps, and the bucket width chosen for the window they give.
#include <array>
#include <optional>
#include <string>

#include "cli/time_range.h"
#include "core/time_zone.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

const core::TimeZone* zone_for(std::uint8_t selector) {
  static const std::array<std::optional<core::TimeZone>, 4> zones = [] {
    std::array<std::optional<core::TimeZone>, 4> z;
    const char* names[] = {"America/New_York", "America/Sao_Paulo", "Australia/Lord_Howe"};
    for (std::size_t i = 0; i < 3; ++i) {
      // Without the zone database the case runs in UTC.
      if (auto loaded = core::load_time_zone(std::string("/usr/share/zoneinfo/") + names[i], names[i])) {
        z[i + 1] = std::move(*loaded);
      }
    }
    return z;
  }();
  const auto& zone = zones[selector % zones.size()];
  return zone ? &*zone : nullptr;
}

void check_width(std::int64_t unit, const cli::TimeRange& range) {
  const std::int64_t width = cli::choose_time_unit(unit, range);
  if (range.to <= range.from) return;
  expect(width >= 1 && width >= unit, "bucket width below the requested unit");
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(range.to, range.from, &diff)) return;
  const std::int64_t buckets = diff / width + (diff % width != 0 ? 1 : 0);
  expect(buckets <= cli::kMaxBuckets, "window cut into more buckets than allowed");
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 2) return 0;
  // Byte 0 picks the zone and the clock reading; the rest is up to three NUL-separated texts.
  const std::int64_t now = 1710000000 + static_cast<std::int64_t>(data[1]) * 86357;
  const cli::TimeContext clock(now, fuzz::zone_for(data[0]));
  const auto words = fuzz::split_words(fuzz::as_text(data + 2, size - 2), 3);
  const std::string& first = words[0];

  (void)cli::parse_duration(first);
  (void)cli::parse_period(first, clock);
  (void)cli::parse_datetime(first, clock);
  const auto unit = cli::parse_time_unit(first);

  auto word = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= words.size() || (data[0] & (0x10 << i)) == 0) return std::nullopt;
    return words[i];
  };
  const auto range = cli::build_time_range(word(0), word(1), word(2), cli::kDefaultPeriod, clock);
  if (range) {
    fuzz::check_width(unit ? *unit : cli::kDynamicUnit, *range);
    fuzz::check_width(static_cast<std::int64_t>(data[1]) + 1, *range);
  }
  return 0;
}
