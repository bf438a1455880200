// Ticks are chosen in local time and placed in real time: each round local time is turned into
// its instant with the offset in force there, so the ticks around a DST change are an hour closer
// or further apart while the axis itself stays linear.
#include "report/svg/time_axis.h"

#include <array>
#include <limits>

#include "core/numbers.h"

namespace tessaro::report {
namespace {

constexpr std::int64_t kDay = 86400;
// Steps that divide a day, then whole days.
constexpr std::array<std::int64_t, 27> kSteps{
    1,        2,        5,         10,        15,        30,        60,         120,        300,
    600,      900,      1800,      3600,      7200,      10800,     21600,      43200,      kDay,
    2 * kDay, 7 * kDay, 14 * kDay, 28 * kDay, 56 * kDay, 91 * kDay, 182 * kDay, 364 * kDay, 728 * kDay,
};
constexpr std::size_t kMaxChanges = 1000;

std::int64_t choose_step(std::int64_t length, std::size_t max_ticks) {
  const auto ticks = static_cast<std::int64_t>(max_ticks == 0 ? 1 : max_ticks);
  for (const std::int64_t s : kSteps)
    if (length / s < ticks) return s;
  // Longer than the table: whole multiples of its last step.
  const std::int64_t last = kSteps.back();
  return (length / ticks / last + 1) * last;
}

// The instant at which the local clock reads `local` (seconds since the epoch in local time): the
// earliest instant whose offset matches, among the offsets in force from 14 hours before to 12
// hours after (every UTC offset lies within that). In a gap the clock skips, the reading taken
// with the earlier offset, which falls just after the gap.
std::int64_t instant_of(std::int64_t local, const LocalClock& clock) {
  const std::int32_t before = clock.at(local - 14 * 3600).offset;
  const std::int32_t candidates[] = {before, clock.at(local).offset, clock.at(local + 12 * 3600).offset};
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  for (const std::int32_t o : candidates) {
    const std::int64_t t = local - o;
    if (clock.at(t).offset == o && t < best) best = t;
  }
  return best != std::numeric_limits<std::int64_t>::max() ? best : local - before;
}

std::int64_t local_seconds(const LocalTime& lt, std::int64_t instant) { return instant + lt.offset; }

void fill_labels(TimeAxis& axis, const LocalClock& clock) {
  const LocalTime* previous = nullptr;
  LocalTime last;
  for (auto& tick : axis.ticks) {
    const LocalTime lt = clock.at(tick.instant);
    if (axis.step < kDay || lt.hour != 0 || lt.minute != 0) append_clock(tick.time, lt, axis.step < 60);
    if (previous == nullptr || !lt.same_day(*previous)) append_date(tick.date, lt);
    last = lt;
    previous = &last;
  }
}

}  // namespace

TimeAxis time_axis(std::int64_t start, std::int64_t end, std::size_t max_ticks, const ZoneLookup& zone) {
  TimeAxis axis;
  if (end < start) end = start;
  const LocalClock clock(zone);
  axis.first_offset = clock.at(start).offset;
  if (zone) {
    ZoneSpan span = zone(start);
    while (span.end <= end && span.end > start && axis.changes.size() < kMaxChanges) {
      const std::int64_t at = span.end;
      const ZoneSpan next = zone(at);
      if (next.offset != span.offset) axis.changes.push_back({at, next.offset});
      if (next.end <= at) break;
      span = next;
    }
  }
  std::int64_t length = 0;
  if (__builtin_sub_overflow(end, start, &length)) length = std::numeric_limits<std::int64_t>::max();
  axis.step = choose_step(length, max_ticks);
  // Round local times: multiples of the step counted from the local epoch (so whole days start at
  // local midnight), weeks from a Monday.
  const std::int64_t origin = axis.step % (7 * kDay) == 0 ? 4 * kDay : 0;
  const std::int64_t first_local = local_seconds(clock.at(start), start);
  std::int64_t local = core::floor_div(first_local - origin, axis.step) * axis.step + origin;
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  for (std::size_t n = 0; n < max_ticks + 3; ++n, local += axis.step) {
    const std::int64_t t = instant_of(local, clock);
    if (t > end) break;
    if (t < start || t <= previous) continue;
    axis.ticks.push_back({t, {}, {}});
    previous = t;
  }
  fill_labels(axis, clock);
  return axis;
}

}  // namespace tessaro::report
