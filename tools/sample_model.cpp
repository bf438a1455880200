// The sample model: account profiles, per-instant raw rows, hourly aggregates, limiter samples.
// Every random choice comes from one seeded engine in a fixed order, so a seed fixes the output.
#include "tools/sample_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace tessaro::tools {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kResellerOffset = 1000000000;

// Value columns of both QEX tables, in the order the collector's schema lists them.
constexpr std::array<std::string_view, 21> kValueColumns = {
    "cpu",          "cpu_limit", "cpu_fault", "mep",         "mep_limit", "mep_fault", "io",
    "io_limit",     "io_fault",  "mem",       "mem_limit",   "mem_fault", "lmemphy",   "memphy",
    "memphy_fault", "lnproc",    "nproc",     "nproc_fault", "liops",     "iops",      "iops_fault"};

// Where each resource's usage, limit and fault sit among kValueColumns.
struct Slots {
  int usage, limit, fault;
};
constexpr std::array<Slots, kResources> kSlots = {{
    {0, 1, 2},     // CPU: percent of one core, 100 = a full core
    {3, 4, 5},     // EP: entry processes
    {9, 10, 11},   // VMem: 4096-byte pages
    {13, 12, 14},  // PMem: 4096-byte pages
    {16, 15, 17},  // Nproc: processes
    {6, 7, 8},     // IO: bytes per second
    {19, 18, 20},  // IOPS: operations per second
}};

// Limit choices per resource; a VMem limit of 0 (unlimited) is common on real servers.
const std::array<std::vector<std::int64_t>, kResources> kLimitChoices = {{
    {100, 150, 200, 400},
    {20, 30, 50, 100},
    {0, 0, 262144, 524288, 1048576},
    {131072, 262144, 524288},
    {100, 200, 400},
    {1048576, 2097152, 4194304},
    {1024, 2048, 4096},
}};
// Usage scale for a resource without a limit.
constexpr std::array<double, kResources> kUnlimitedScale = {100, 20, 1048576, 262144, 100, 1048576, 1024};

// Resources that a busy account plausibly runs into.
constexpr std::array<int, 4> kPressured = {0, 3, 1, 5};  // CPU, PMem, EP, IO

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  /// Uniform in [0, 1) from the top 53 bits, the same on every platform.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(uniform() * static_cast<double>(n)); }
  double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }

 private:
  std::mt19937_64 engine_;
};

/// Daily load curve between 0.7 (midnight UTC) and 1.0 (noon UTC).
double daily_factor(std::int64_t t) {
  const double phase = static_cast<double>(((t % kDay) + kDay) % kDay) / static_cast<double>(kDay);
  return 0.85 - 0.15 * std::cos(2.0 * std::numbers::pi * phase);
}

double scale_of(const SampleAccount& a, int r) {
  return a.limit[r] > 0 ? static_cast<double>(a.limit[r]) : kUnlimitedScale[static_cast<std::size_t>(r)];
}

std::int64_t last_instant(const SampleOptions& o) { return o.now - o.now % o.interval; }
std::int64_t hourly_days(const SampleOptions& o) { return o.hourly_days < 0 ? o.days : o.hourly_days; }

/// Fills the shared leading cells: id, created, server id (and the weight for hourly rows).
struct RowBuffer {
  explicit RowBuffer(std::string_view server_id, bool weighted) : lead(weighted ? 4 : 3) {
    cells.resize(static_cast<std::size_t>(lead) + kValueColumns.size(), Cell{std::int64_t{0}});
    cells[2] = server_id;
  }
  void start(std::int64_t id, std::int64_t created) {
    cells[0] = id;
    cells[1] = created;
    for (std::size_t i = static_cast<std::size_t>(lead); i < cells.size(); ++i) cells[i] = std::int64_t{0};
  }
  void set(int value_slot, std::int64_t v) { cells[static_cast<std::size_t>(lead + value_slot)] = v; }
  void weight(std::int64_t w) { cells[3] = w; }

  int lead;
  std::vector<Cell> cells;
};

std::vector<std::string_view> qex_columns(bool weighted) {
  std::vector<std::string_view> cols = {"id", "created", "server_id"};
  if (weighted) cols.push_back("time");
  cols.insert(cols.end(), kValueColumns.begin(), kValueColumns.end());
  return cols;
}

/// One raw sample of every resource: usage around the account's level, clamped at the limit,
/// where a clamp counts as a few faults.
void fill_raw(RowBuffer& row, const SampleAccount& a, double daily, Rng& rng) {
  for (int r = 0; r < kResources; ++r) {
    const Slots s = kSlots[static_cast<std::size_t>(r)];
    double v = scale_of(a, r) * a.level[r] * daily * rng.between(0.85, 1.15);
    std::int64_t faults = 0;
    if (a.limit[r] > 0 && v >= static_cast<double>(a.limit[r])) {
      v = static_cast<double>(a.limit[r]);
      faults = 1 + rng.below(5);
    }
    row.set(s.usage, std::llround(v));
    row.set(s.limit, a.limit[r]);
    row.set(s.fault, faults);
  }
}

/// One hourly aggregate: the hour's average usage and the faults its `samples` samples would
/// have counted.
void fill_hourly(RowBuffer& row, const SampleAccount& a, double daily, std::int64_t samples, Rng& rng) {
  for (int r = 0; r < kResources; ++r) {
    const Slots s = kSlots[static_cast<std::size_t>(r)];
    const double mean = a.level[r] * daily;  // share of the limit
    double v = scale_of(a, r) * mean * rng.between(0.95, 1.05);
    std::int64_t faults = 0;
    if (a.limit[r] > 0) {
      // Share of samples whose noise (0.85 to 1.15 times the mean) reaches the limit.
      const double over = mean > 0 ? std::clamp((1.15 - 1.0 / mean) / 0.3, 0.0, 1.0) : 0.0;
      faults = std::llround(static_cast<double>(samples) * over * 3.0 * rng.between(0.5, 1.5));
      v = std::min(v, static_cast<double>(a.limit[r]));
    }
    row.set(s.usage, std::llround(v));
    row.set(s.limit, a.limit[r]);
    row.set(s.fault, faults);
  }
}

}  // namespace

std::expected<void, std::string> check_options(const SampleOptions& o) {
  if (o.accounts < 0 || o.accounts > 1000000) return std::unexpected("--accounts must be between 0 and 1000000");
  if (o.days < 1 || o.days > 3660) return std::unexpected("--days must be between 1 and 3660");
  if (o.interval < 1 || o.interval > kHour) return std::unexpected("--interval must be between 1 and 3600 seconds");
  if (o.raw_days < 0 || o.raw_days > o.days) return std::unexpected("--raw-days must be between 0 and --days");
  if (o.hourly_days > o.days) return std::unexpected("--hourly-days must not exceed --days");
  if (o.now < o.days * kDay) return std::unexpected("--now must lie after the start of the sample");
  if (o.first_uid < 1 || o.first_uid + o.accounts > kResellerOffset)
    return std::unexpected("--first-uid must be positive and keep every uid below 1000000000");
  if (o.server_id.empty() || o.server_id.size() > 255) return std::unexpected("--server-id must have 1 to 255 bytes");
  return {};
}

std::vector<SampleAccount> make_accounts(const SampleOptions& o) {
  Rng rng(o.seed);
  std::vector<SampleAccount> users;
  users.reserve(static_cast<std::size_t>(o.accounts));
  for (std::int64_t i = 0; i < o.accounts; ++i) {
    SampleAccount a;
    a.id = o.first_uid + i;
    const double pick = rng.uniform();
    a.profile = i == 0 || (pick >= 0.25 && pick < 0.86) ? Profile::Normal
                : pick < 0.25                           ? Profile::Idle
                : pick < 0.94                           ? Profile::NearLimit
                                                        : Profile::Faulty;
    for (int r = 0; r < kResources; ++r) {
      const auto& choices = kLimitChoices[static_cast<std::size_t>(r)];
      a.limit[r] = choices[static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(choices.size())))];
      a.level[r] = a.profile == Profile::Idle ? rng.between(0.005, 0.05) : rng.between(0.03, 0.45);
    }
    if (a.profile == Profile::Idle) a.presence = 0.2;
    if (a.profile == Profile::NearLimit || a.profile == Profile::Faulty) {
      const std::int64_t count = 1 + rng.below(a.profile == Profile::Faulty ? 3 : 2);
      for (std::int64_t k = 0; k < count; ++k) {
        const int r = kPressured[static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(kPressured.size())))];
        a.level[r] = a.profile == Profile::Faulty ? rng.between(1.0, 1.3) : rng.between(0.82, 0.95);
        a.faulting[r] = a.profile == Profile::Faulty;
      }
    }
    a.brell = rng.uniform() < (a.profile == Profile::Faulty ? 0.5 : 0.05);
    users.push_back(a);
  }

  // About one reseller per hundred accounts; each has its own container with larger limits.
  std::vector<SampleAccount> all = users;
  const std::int64_t resellers = o.accounts < 2 ? 0 : std::max<std::int64_t>(1, o.accounts / 100);
  for (std::int64_t k = 0; k < resellers; ++k) {
    const std::int64_t index = 1 + (k * (o.accounts - 1)) / resellers;
    SampleAccount c;
    c.id = users[static_cast<std::size_t>(index)].id + kResellerOffset;
    for (int r = 0; r < kResources; ++r) {
      const auto& choices = kLimitChoices[static_cast<std::size_t>(r)];
      c.limit[r] = choices.back() * 4;
      c.level[r] = rng.between(0.05, 0.3);
    }
    all.push_back(c);
  }
  return all;
}

namespace {

// The instants of the retention: every interval up to the last one.
struct Timeline {
  std::int64_t now = 0;
  std::int64_t first = 0;
  std::int64_t raw_from = 0;  // exclusive start of the raw part
};

// Raw samples: at every instant an id-0 row (the averages divide by their count), and a row
// per account present at that instant within the raw part of the retention.
std::expected<void, std::string> write_raw_rows(const SampleOptions& o, const std::vector<SampleAccount>& accounts,
                                                const Timeline& tl, Rng& rng, RowSink& sink, SampleCounts& counts) {
  const auto cols = qex_columns(false);
  if (auto ok = sink.begin_table(kRawTable, cols); !ok) return ok;
  RowBuffer row(o.server_id, false);
  for (std::int64_t t = tl.first; t <= tl.now; t += o.interval) {
    row.start(0, t);
    if (auto ok = sink.row(row.cells); !ok) return ok;
    ++counts.raw_rows;
    if (t <= tl.raw_from) continue;
    const double daily = daily_factor(t);
    for (const SampleAccount& a : accounts) {
      if (a.presence < 1.0 && rng.uniform() >= a.presence) continue;
      row.start(a.id, t);
      fill_raw(row, a, daily, rng);
      if (auto ok = sink.row(row.cells); !ok) return ok;
      ++counts.raw_rows;
    }
  }
  return sink.end_table();
}

// Hourly aggregates stamped with the hour's last second, for completed hours only; `time`
// holds the number of samples the row stands for.
std::expected<void, std::string> write_hourly_rows(const SampleOptions& o, const std::vector<SampleAccount>& accounts,
                                                   const Timeline& tl, Rng& rng, RowSink& sink, SampleCounts& counts) {
  const auto cols = qex_columns(true);
  if (auto ok = sink.begin_table(kHourlyTable, cols); !ok) return ok;
  RowBuffer row(o.server_id, true);
  const std::int64_t per_hour = std::max<std::int64_t>(1, kHour / o.interval);
  const std::int64_t oldest = tl.now - hourly_days(o) * kDay;  // exclusive
  const std::int64_t last_end = (tl.now + 1) / kHour * kHour - 1;
  std::int64_t end = last_end;
  while (end - kHour > oldest) end -= kHour;
  for (; end <= last_end && hourly_days(o) > 0; end += kHour) {
    row.start(0, end);
    row.weight(per_hour);
    if (auto ok = sink.row(row.cells); !ok) return ok;
    ++counts.hourly_rows;
    const double daily = daily_factor(end - kHour / 2);
    for (const SampleAccount& a : accounts) {
      std::int64_t samples = per_hour;
      if (a.presence < 1.0)
        samples = std::min<std::int64_t>(
            per_hour, std::llround(static_cast<double>(per_hour) * a.presence * rng.between(0.5, 1.5)));
      if (samples == 0) continue;
      row.start(a.id, end);
      row.weight(samples);
      fill_hourly(row, a, daily, samples, rng);
      if (auto ok = sink.row(row.cells); !ok) return ok;
      ++counts.hourly_rows;
    }
  }
  return sink.end_table();
}

// MySQL limiter samples per period for the accounts that have them, over the raw part.
std::expected<void, std::string> write_brell_rows(const SampleOptions& o, const std::vector<SampleAccount>& accounts,
                                                  const Timeline& tl, Rng& rng, RowSink& sink, SampleCounts& counts) {
  static constexpr std::array<std::string_view, 10> cols = {"ts",
                                                            "uid",
                                                            "server_id",
                                                            "sum_cpu",
                                                            "sum_write",
                                                            "sum_read",
                                                            "limit_cpu_on_period_end",
                                                            "limit_read_on_period_end",
                                                            "limit_write_on_period_end",
                                                            "cause_of_restrict"};
  if (auto ok = sink.begin_table(kBrellTable, cols); !ok) return ok;
  std::array<Cell, 10> cells;
  cells[2] = std::string_view(o.server_id);
  for (std::int64_t t = std::max(tl.first, tl.raw_from + o.interval); t <= tl.now; t += o.interval) {
    const double daily = daily_factor(t);
    for (const SampleAccount& a : accounts) {
      if (!a.brell) continue;
      const bool busy = a.profile == Profile::Faulty;
      cells[0] = t;
      cells[1] = a.id;
      // CPU in percent of one core; read and write volumes and their limits in MB.
      cells[3] = std::round(100.0 * a.level[0] * daily * rng.between(0.5, 1.5) * 10.0) / 10.0;
      cells[4] = std::round(rng.between(0.0, busy ? 8.0 : 1.0) * 1000.0) / 1000.0;
      cells[5] = std::round(rng.between(0.0, busy ? 12.0 : 2.0) * 1000.0) / 1000.0;
      cells[6] = std::int64_t{100};
      cells[7] = std::int64_t{10};
      cells[8] = std::int64_t{10};
      cells[9] = busy && rng.uniform() < 0.02 ? 1 + rng.below(3) : std::int64_t{0};
      if (auto ok = sink.row(cells); !ok) return ok;
      ++counts.brell_rows;
    }
  }
  return sink.end_table();
}

}  // namespace

std::expected<SampleCounts, std::string> generate_sample(const SampleOptions& o, RowSink& sink) {
  const std::vector<SampleAccount> accounts = make_accounts(o);
  // The account set consumed the first draws of the seed; the rows continue from a derived seed.
  Rng rng(o.seed ^ 0x9e3779b97f4a7c15ULL);
  SampleCounts counts;
  Timeline tl;
  tl.now = last_instant(o);
  const std::int64_t instants = o.days * kDay / o.interval;
  tl.first = tl.now - (instants - 1) * o.interval;
  tl.raw_from = tl.now - o.raw_days * kDay;
  for (const auto write : {write_raw_rows, write_hourly_rows, write_brell_rows}) {
    if (auto ok = write(o, accounts, tl, rng, sink, counts); !ok) return std::unexpected(ok.error());
  }
  return counts;
}

}  // namespace tessaro::tools
