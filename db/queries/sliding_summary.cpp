// The sliding summary: per account, sums that rows can be taken out of again (wrapping sums with
// exact magnitudes) and the candidates for its extremes (window_extremes); per distinct `created`
// of the raw rows kept, their count and a checksum, so that rows read again as they leave are
// known to be the rows that came in. A window that moved forward reads the raw rows between its
// old and new start (taken out) and between its old and new end (added, in time order).
#include "db/queries/sliding_summary.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/numbers.h"
#include "db/queries/group_figures.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/row_scan.h"
#include "db/queries/summary_selection.h"
#include "db/queries/usage.h"
#include "db/queries/window_extremes.h"

namespace tessaro::db {
namespace {

__extension__ typedef unsigned __int128 Magnitude;

std::uint64_t magnitude_of(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// A sum of 64-bit integers whose terms can also be taken out again: the engine's wrapping sum and
// the exact sum of the magnitudes, which decides as CheckedSum does whether it counts.
struct Sum {
  std::int64_t value = 0;
  Magnitude magnitude = 0;
  void add(std::int64_t v) {
    value = core::wrapping_add(value, v);
    magnitude += magnitude_of(v);
  }
  void remove(std::int64_t v) {
    value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(v));
    magnitude -= magnitude_of(v);
  }
  CheckedSum checked() const {
    const Magnitude most = UINT64_MAX;
    return CheckedSum::of(value, static_cast<std::uint64_t>(magnitude > most ? most : magnitude));
  }
};

struct Account {
  std::int64_t id = 0;
  std::int64_t rows = 0;  // in the window; an account without any is not in the summary
  std::array<Sum, kResourceCount> usage{};
  std::array<Sum, kResourceCount> faults{};
  Sum weight;
  WindowExtremes extremes;

  GroupAccumulator accumulator() const {
    std::array<CheckedSum, kResourceCount> u{};
    std::array<CheckedSum, kResourceCount> f{};
    for (std::size_t r = 0; r < kResourceCount; ++r) {
      u[r] = usage[r].checked();
      f[r] = faults[r].checked();
    }
    return GroupAccumulator(u, f, extremes.extremes(), weight.checked());
  }
};

// The raw rows of one `created` value in the window: how many, and the sum of their hashes.
struct Stamp {
  std::int64_t created = 0;
  std::int64_t rows = 0;
  std::uint64_t hash = 0;
};

std::uint64_t mixed(std::uint64_t h) {  // splitmix64's finaliser
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

std::uint64_t row_hash(std::span<const std::int64_t> values) {
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  for (const std::int64_t v : values) h = mixed(h ^ static_cast<std::uint64_t>(v));
  return h;
}

}  // namespace

struct SlidingSummary::State {
  bool read = false;  // a window has been read
  std::string server_id;
  std::optional<std::vector<std::int64_t>> ids;
  std::optional<AggregatedRange> span;
  std::optional<std::int64_t> hourly_newest;  // the hourly table's newest stamp when it was read
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::vector<Account> accounts;
  std::unordered_map<std::int64_t, std::size_t> index;
  std::deque<Stamp> stamps;  // raw rows, oldest first
  // The raw rows the last refresh added, counted again by the next one: a row committed late
  // into a range already read is found there.
  struct Added {
    TimeBound lower;
    std::int64_t to = 0;
    std::int64_t rows = 0;
  } added;

  Account& account(std::int64_t id) {
    const auto [it, inserted] = index.try_emplace(id, accounts.size());
    if (inserted) {
      accounts.emplace_back();
      accounts.back().id = id;
    }
    return accounts[it->second];
  }
};

namespace {

using State = SlidingSummary::State;

std::string scan_filter(const QueryParams& p) {
  std::string filter;
  append_id_filter(filter, "id", p.ids);
  return filter;
}

// id, [time,] created, then every resource's usage, limit and fault.
std::string scan_columns() { return "created, " + resource_columns(); }

// Adds the rows of ordered scans: sums, extremes and the raw rows' stamps.
class Adder final : public ScanVisitor {
 public:
  explicit Adder(State& state) : state_(state) {}
  std::int64_t rows = 0;  // raw rows, instant rows included

  bool row(const SqliteRow& r) override {
    std::array<std::int64_t, 3 + kRowValues> v;
    if (!hourly) ++rows;
    if (!r.integers(0, std::span(v.data(), 1))) return fall_back(Fallback::NotAnInteger);
    if (v[0] == 0) return true;  // instant rows are never an account
    const std::size_t lead = hourly ? 3 : 2;
    if (!r.integers(1, std::span(v.data() + 1, lead - 1 + kRowValues))) return fall_back(Fallback::NotAnInteger);
    const std::int64_t weight = hourly ? v[1] : 1;
    const std::int64_t created = v[lead - 1];
    const std::span<const std::int64_t, kRowValues> values(v.data() + lead, kRowValues);
    Account& a = state_.account(v[0]);
    for (std::size_t k = 0; k < kResourceCount; ++k) {
      std::int64_t term = 0;
      if (__builtin_mul_overflow(values[3 * k], weight, &term)) return fall_back(Fallback::ProductOverflow);
      a.usage[k].add(term);
      a.faults[k].add(values[3 * k + 2]);
    }
    a.weight.add(weight);
    ++a.rows;
    // The scans run in time order, each sorted by created: the candidates need the rows so.
    if (created < last_created_) return fall_back(Fallback::OutOfOrder);
    last_created_ = created;
    a.extremes.add(created, values);
    if (!hourly) stamp(created, row_hash(std::span(v.data(), lead + kRowValues)));
    return true;
  }

 private:
  void stamp(std::int64_t created, std::uint64_t hash) {
    auto& stamps = state_.stamps;
    if (stamps.empty() || stamps.back().created != created) stamps.push_back(Stamp{created, 0, 0});
    ++stamps.back().rows;
    stamps.back().hash += hash;
  }
  State& state_;
  std::int64_t last_created_ = INT64_MIN;
};

// Takes the raw rows that left the window out again; `matches` tells whether they were the rows
// that came in (same accounts, and as many rows with the same checksum).
class Remover final : public ScanVisitor {
 public:
  explicit Remover(State& state) : state_(state) {}
  bool matches = true;
  std::int64_t rows = 0;  // account rows
  std::uint64_t hash = 0;

  bool row(const SqliteRow& r) override {
    std::array<std::int64_t, 2 + kRowValues> v;
    if (!r.integers(0, std::span(v.data(), 1))) return mismatch();
    if (v[0] == 0) return true;
    ++rows;
    if (!r.integers(1, std::span(v.data() + 1, 1 + kRowValues))) return mismatch();
    const auto at = state_.index.find(v[0]);
    if (at == state_.index.end() || state_.accounts[at->second].rows == 0) return mismatch();
    Account& a = state_.accounts[at->second];
    const std::span<const std::int64_t, kRowValues> values(v.data() + 2, kRowValues);
    for (std::size_t k = 0; k < kResourceCount; ++k) {
      a.usage[k].remove(values[3 * k]);
      a.faults[k].remove(values[3 * k + 2]);
    }
    a.weight.remove(1);
    --a.rows;
    hash += row_hash(v);
    return true;
  }

 private:
  bool mismatch() {
    matches = false;
    return false;
  }
  State& state_;
};

// Whether the rows a Remover saw are those the stamps before `bound` stand for (which it drops).
bool stamps_match(State& s, std::int64_t bound, const Remover& removed) {
  std::int64_t rows = 0;
  std::uint64_t hash = 0;
  while (!s.stamps.empty() && s.stamps.front().created < bound) {
    rows += s.stamps.front().rows;
    hash += s.stamps.front().hash;
    s.stamps.pop_front();
  }
  return removed.matches && rows == removed.rows && hash == removed.hash;
}

// The first row's first value, when it is an INTEGER.
struct FirstInteger final : ScanVisitor {
  std::optional<std::int64_t> value;
  bool row(const SqliteRow& r) override {
    if (r.kind(0) == SqliteRow::Kind::Integer) value = r.integer(0);
    return false;
  }
};

// The newest stamp of the server's hourly rows: a collector that moves a finished hour into the
// hourly table takes its raw rows out of the raw table, some of them perhaps in the window.
InProcess<std::optional<std::int64_t>> newest_hourly_stamp(SqliteBackend& db, const std::string& server_id) {
  FirstInteger newest;
  const std::string text = "SELECT created FROM " + std::string(kHourlyTable) +
                           " WHERE server_id = " + std::string(kServerIdMarker) + " ORDER BY created DESC LIMIT 1";
  if (auto ran = run_scan(db, text, server_id, newest); !ran) return std::unexpected(ran.error());
  return newest.value;
}

// The rows of a scan's range as a COUNT(*) of its source.
InProcess<std::int64_t> count_rows(SqliteBackend& db, const RangeScan& scan, const std::string& server_id) {
  FirstInteger count;
  if (auto ran = run_scan(db, "SELECT COUNT(*) FROM " + scan.source, server_id, count); !ran)
    return std::unexpected(ran.error());
  if (!count.value) return std::unexpected(Fallback::FailedScan);
  return *count.value;
}

}  // namespace

SlidingSummary::SlidingSummary() = default;
SlidingSummary::SlidingSummary(SlidingSummary&&) noexcept = default;
SlidingSummary& SlidingSummary::operator=(SlidingSummary&&) noexcept = default;
SlidingSummary::~SlidingSummary() = default;

namespace {

InProcess<void> read_whole(SqliteBackend& db, const QueryParams& p, const std::optional<AggregatedRange>& span,
                           std::optional<std::int64_t> hourly_newest, State& s) {
  s = State{};
  s.read = true;
  s.hourly_newest = hourly_newest;
  s.server_id = p.server_id;
  s.ids = p.ids;
  s.span = span;
  s.from = p.from;
  s.to = p.to;
  const std::string columns = scan_columns();
  const std::string filter = scan_filter(p);
  const ScanShape shape{"id", true, columns, filter, true};
  Adder adder(s);
  const std::vector<RangeScan> scans = range_scans(p, span, shape);
  for (const RangeScan& scan : scans)
    if (auto ran = run_scan(db, scan, true, p.server_id, adder); !ran) return ran;
  // The rows above the span (or the whole window without one) are the last range.
  s.added = {scans.back().lower, p.to, 0};
  const ScanShape plain{"id", false, columns, filter, false};
  auto counted = count_rows(db, range_scan(false, plain, s.added.lower, {p.to, false}), p.server_id);
  if (!counted) return std::unexpected(counted.error());
  s.added.rows = *counted;
  return {};
}

// Moves the window of `s` to p's, which starts and ends at or after it and has its span; false
// when the rows read back are not those that were read in.
InProcess<bool> slide(SqliteBackend& db, const QueryParams& p, State& s) {
  const std::string columns = scan_columns();
  const std::string filter = scan_filter(p);
  // A row committed late into the range the last refresh added: the kept figures lack it.
  const ScanShape plain{"id", false, columns, filter, false};
  auto recount = count_rows(db, range_scan(false, plain, s.added.lower, {s.added.to, false}), p.server_id);
  if (!recount) return std::unexpected(recount.error());
  if (*recount != s.added.rows) return false;

  if (p.from > s.from) {
    Remover removed(s);
    const RangeScan leaving = range_scan(false, plain, {s.from, true}, {p.from, false});
    if (auto ran = run_scan(db, leaving, false, p.server_id, removed); !ran && removed.matches)
      return std::unexpected(ran.error());
    if (!stamps_match(s, p.from, removed)) return false;
    for (Account& a : s.accounts) a.extremes.drop_before(p.from);
  }
  if (p.to > s.to) {
    // Raw rows stamped at the span's end belong to the span.
    const TimeBound lower = s.span && s.span->end == s.to ? TimeBound{s.to, false} : TimeBound{s.to, true};
    const ScanShape ordered{"id", false, columns, filter, true};
    Adder adder(s);
    if (auto ran = run_scan(db, range_scan(false, ordered, lower, {p.to, false}), true, p.server_id, adder); !ran)
      return std::unexpected(ran.error());
    s.added = {lower, p.to, adder.rows};
  }
  s.from = p.from;
  s.to = p.to;
  return true;
}

bool slides_from(const State& s, const QueryParams& p, const std::optional<AggregatedRange>& span,
                 std::optional<std::int64_t> hourly_newest) {
  // Hours moved into the hourly table before the kept window took none of its rows.
  const bool moved_into_window = hourly_newest != s.hourly_newest && hourly_newest && *hourly_newest >= s.from;
  return p.server_id == s.server_id && p.ids == s.ids && span == s.span && p.from >= s.from && p.to >= s.to &&
         p.from < s.to && !moved_into_window;
}

}  // namespace

InProcess<std::vector<UsageRecord>> SlidingSummary::refresh(SqliteBackend& db, const QueryParams& params) {
  auto result = read_one_state(db, 1, [&](unsigned) -> InProcess<std::vector<UsageRecord>> {
    const auto span = scan_aggregated_range(db, params);
    if (!span) return std::unexpected(span.error());
    const auto hourly_newest = newest_hourly_stamp(db, params.server_id);
    if (!hourly_newest) return std::unexpected(hourly_newest.error());
    if (!state_) state_ = std::make_unique<State>();
    State& s = *state_;
    bool read = false;
    if (s.read && slides_from(s, params, *span, *hourly_newest)) {
      read_ = params.from == s.from && params.to == s.to ? SlideRead::Nothing : SlideRead::Ends;
      auto slid = slide(db, params, s);
      if (!slid) return std::unexpected(slid.error());
      read = *slid;
    }
    if (!read) {
      read_ = SlideRead::Whole;
      if (auto whole = read_whole(db, params, *span, *hourly_newest, s); !whole) return std::unexpected(whole.error());
    }
    const auto instants = scan_instant_count(db, params);
    if (!instants) return std::unexpected(instants.error());
    std::vector<std::size_t> live;
    std::vector<GroupFigures> figures;
    live.reserve(s.accounts.size());
    figures.reserve(s.accounts.size());
    for (std::size_t i = 0; i < s.accounts.size(); ++i) {
      if (s.accounts[i].rows == 0) continue;
      auto finished = s.accounts[i].accumulator().finish(*instants);
      if (!finished) return std::unexpected(finished.error());
      live.push_back(i);
      figures.push_back(*finished);
    }
    return summary_records(
        db, params, live.size(), [&](std::size_t i) { return s.accounts[live[i]].id; },
        [&](std::size_t i) -> const GroupFigures& { return figures[i]; });
  });
  // A failed scan or odd values leave the kept figures unknown; a sum that failed only this
  // window's figures does not.
  if (!result && result.error() != Fallback::SumOverflow && result.error() != Fallback::UnreadableThreshold)
    state_.reset();
  return result;
}

core::Result<std::vector<UsageRecord>> read_summary_following(StatsDb& db, SlidingSummary& sliding,
                                                              const QueryParams& params, const Evaluation& how) {
  if (const auto sqlite = in_process_connection(db, how)) {
    auto records = sliding.refresh(**sqlite, params);
    note_evaluation("history_show: summary followed", records);
    if (records) return std::move(*records);
    if (auto locked = lock_wait_failure(db)) return std::unexpected(std::move(*locked));
  }
  return read_summary(db, params, how);
}

}  // namespace tessaro::db
