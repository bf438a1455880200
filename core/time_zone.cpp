// The zone is a list of changes, each starting a local time type; the first entry stands for
// all time before the first change. Consecutive changes to the same offset, abbreviation and
// daylight flag are merged. After the file's last change its rule, when it has one, supplies
// the changes of the years around the instant asked about, behind the table's last few entries.
// A local date-time is resolved against the change whose local start follows it and that
// change's neighbours: before a change's local start plus one day the previous type may still
// hold it (a repeated time), and past a type's end the next type may not yet (a skipped time).
#include "core/time_zone.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "core/posix.h"

namespace tessaro::core {
namespace {

constexpr std::int64_t kDay = 86400;
// All time before the first change starts here, and the last type runs to kLastInstant.
constexpr std::int64_t kFirstInstant =
    date::sys_days{date::year::min() / date::January / 1}.time_since_epoch().count() * kDay;
constexpr std::int64_t kLastInstant =
    date::sys_days{date::year::max() / date::December / 31}.time_since_epoch().count() * kDay;
// Instants and local times are clamped well inside int64, so offsets never overflow.
constexpr std::int64_t kBound = std::int64_t{1} << 60;
// How far before an instant the table still decides it; the rule's changes start after that.
constexpr std::int64_t kMargin = 4 * kDay;
// A file larger than this is not a zone.
constexpr off_t kMaxFileSize = 1 << 20;

std::int64_t clamp_instant(std::int64_t t) { return std::clamp(t, -kBound, kBound); }

bool same_type(const TzifType& a, const TzifType& b) {
  return a.offset == b.offset && a.is_dst == b.is_dst && a.abbreviation == b.abbreviation;
}

std::uint16_t initial_type(const std::vector<TzifType>& types) {
  const auto it = std::find_if(types.begin(), types.end(), [](const TzifType& t) { return !t.is_dst; });
  return it == types.end() ? 0 : static_cast<std::uint16_t>(it - types.begin());
}

std::uint16_t add_type(std::vector<TzifType>& types, const PosixTz::Half& half, bool is_dst) {
  types.push_back({half.offset, is_dst, half.abbreviation});
  return static_cast<std::uint16_t>(types.size() - 1);
}

}  // namespace

TimeZone::TimeZone(std::string name, const TzifData& data) : name_(std::move(name)), types_(data.types) {
  auto append = [&](std::int64_t at, std::uint16_t type) {
    if (!table_.empty() && same_type(types_[table_.back().type], types_[type])) return;
    table_.push_back({at, type});
  };
  if (data.times.empty() || data.times.front() != kFirstInstant) append(kFirstInstant, initial_type(types_));
  for (std::size_t i = 0; i < data.times.size(); ++i) append(data.times[i], data.type_after[i]);
  if (data.times.empty()) return;
  auto rule = parse_posix_tz(data.footer);
  if (!rule || !rule->daylight) return;
  rule_from_ = data.times.back();
  rule_standard_ = add_type(types_, rule->standard, false);
  rule_daylight_ = add_type(types_, rule->daylight->half, true);
  rule_ = std::move(*rule);
}

std::vector<TimeZone::Transition> TimeZone::near(std::int64_t t) const {
  auto from = std::upper_bound(table_.begin(), table_.end(), t - kMargin,
                               [](std::int64_t v, const Transition& tr) { return v < tr.at; });
  if (from != table_.begin()) --from;
  std::vector<Transition> rule_changes;
  // The mean Gregorian year gives the calendar year within one.
  const auto year = static_cast<int>(std::clamp<std::int64_t>(1970 + t / 31556952, -32760, 32760));
  for (int y = year - 2; y <= year + 2; ++y) {
    for (const PosixTz::Change& c : rule_->changes_in(y)) {
      if (c.at > rule_from_) rule_changes.push_back({c.at, c.to_daylight ? rule_daylight_ : rule_standard_});
    }
  }
  // At one instant the later year's change wins (daylight time all year round).
  std::stable_sort(rule_changes.begin(), rule_changes.end(),
                   [](const Transition& a, const Transition& b) { return a.at < b.at; });
  std::vector<Transition> out(from, table_.end());
  for (std::size_t i = 0; i < rule_changes.size(); ++i) {
    if (i + 1 < rule_changes.size() && rule_changes[i + 1].at == rule_changes[i].at) continue;
    if (same_type(types_[out.back().type], types_[rule_changes[i].type])) continue;
    out.push_back(rule_changes[i]);
  }
  return out;
}

ZoneOffset TimeZone::offset_at(std::int64_t instant) const {
  instant = clamp_instant(instant);
  std::vector<Transition> window;
  std::span<const Transition> tr = table_;
  if (rule_ && instant >= rule_from_ - kMargin) tr = window = near(instant);
  const auto k =
      std::upper_bound(tr.begin(), tr.end(), instant, [](std::int64_t v, const Transition& t) { return v < t.at; });
  const TzifType& type = types_[(k == tr.begin() ? k : std::prev(k))->type];
  ZoneOffset found{type.offset, type.is_dst, type.abbreviation};
  if (k != tr.begin()) found.from = std::prev(k)->at;
  if (k != tr.end()) {
    found.until = k->at;
  } else if (!window.empty()) {
    found.until = instant + 1;  // past the rule's computed changes: nothing known beyond
  } else if (rule_) {
    found.until = rule_from_ - kMargin;  // from there on the rule's changes are computed
  }
  if (instant >= kBound || instant <= -kBound) found.from = found.until = instant;  // clamped: no span
  return found;
}

std::int64_t TimeZone::to_local(std::int64_t instant) const {
  instant = clamp_instant(instant);
  return instant + offset_at(instant).offset;
}

LocalResolution TimeZone::resolve(std::int64_t local) const {
  local = clamp_instant(local);
  std::vector<Transition> window;
  std::span<const Transition> tr = table_;
  if (rule_ && local >= rule_from_ - kMargin) tr = window = near(local);
  const std::size_t n = tr.size();
  // k: the first change whose local start lies after `local`.
  const auto k = static_cast<std::size_t>(
      std::upper_bound(tr.begin(), tr.end(), local,
                       [&](std::int64_t v, const Transition& t) { return v - offset_of(t) < t.at; }) -
      tr.begin());
  struct Span {
    std::int64_t begin, end;
    std::int32_t offset;
  };
  // The type in force before change i (the first type when i is 0) with its extent.
  auto before = [&](std::size_t i) -> Span {
    if (i != 0) return {tr[i - 1].at, i != n ? tr[i].at : kLastInstant, offset_of(tr[i - 1])};
    return {kFirstInstant, n > 1 ? tr[1].at : kLastInstant, offset_of(tr[0])};
  };
  const Span first = before(k);
  const std::int64_t instant = local - first.offset;
  if (instant < first.begin + kDay && k != 0) {
    const Span earlier = before(k - 1);
    if (local - earlier.offset < earlier.end && first.end != earlier.end) {
      return {LocalResolution::Kind::Ambiguous, local - earlier.offset};
    }
  } else if (instant >= first.end && k != n) {
    const Span later = before(k + 1);
    if (local - later.offset < later.begin) return {LocalResolution::Kind::Nonexistent, instant};
  }
  return {LocalResolution::Kind::Unique, instant};
}

std::expected<TimeZone, std::string> load_time_zone(const std::string& path, std::string name) {
  // Non-blocking, so that a FIFO in the zone directory cannot stall the run.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    return std::unexpected(path + " is not a zone file");
  }
  auto bytes = read_to_end(fd.get());
  if (!bytes) return std::unexpected("cannot read " + path + ": " + std::strerror(bytes.error()));
  auto data = parse_tzif(*bytes);
  if (!data) return std::unexpected(path + ": " + data.error());
  return TimeZone(std::move(name), *data);
}

}  // namespace tessaro::core
