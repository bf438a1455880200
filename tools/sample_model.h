// A deterministic model of what a statistics collector writes: accounts with limits and usage
// profiles, raw samples, hourly aggregates with their weights, and MySQL limiter samples.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/queries/stats_schema.h"

namespace tessaro::tools {

struct SampleOptions {
  std::int64_t accounts = 200;
  std::int64_t days = 7;
  std::int64_t interval = 60;     // seconds between sampling instants
  std::int64_t raw_days = 2;      // per-account raw rows for this many most recent days
  std::int64_t hourly_days = -1;  // hourly rows for this many days; negative means `days`
  std::string server_id = "localhost";
  std::uint64_t seed = 1;
  std::int64_t now = 0;           // the last sampling instant; rounded down to `interval`
  std::int64_t first_uid = 1001;  // account i has uid first_uid + i
};

/// Checks the ranges of the options; the message names the first bad option.
std::expected<void, std::string> check_options(const SampleOptions& options);

/// Resources in the order CPU, EP, VMem, PMem, Nproc, IO, IOPS.
inline constexpr int kResources = 7;

enum class Profile { Idle, Normal, NearLimit, Faulty };

struct SampleAccount {
  std::int64_t id = 0;  // uid, or uid + 1000000000 for a reseller's own container
  Profile profile = Profile::Normal;
  double presence = 1.0;                // share of instants at which the account has a row
  std::int64_t limit[kResources] = {};  // 0 means unlimited
  double level[kResources] = {};        // typical usage as a share of the limit
  bool faulting[kResources] = {};       // resources that hit their limit now and then
  bool brell = false;                   // has MySQL limiter samples
};

/// The accounts of a sample: `accounts` users, then one container per reseller among them.
/// The first user always has the Normal profile and a row at every instant.
std::vector<SampleAccount> make_accounts(const SampleOptions& options);

/// One value of a row.
using Cell = std::variant<std::int64_t, double, std::string_view>;

/// Receives the rows table by table; any error stops the generation.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual std::expected<void, std::string> begin_table(std::string_view table,
                                                       std::span<const std::string_view> columns) = 0;
  virtual std::expected<void, std::string> row(std::span<const Cell> cells) = 0;
  virtual std::expected<void, std::string> end_table() = 0;
};

// The generator writes the tables the program reads, by the program's own names.
using db::kBrellTable;
using db::kHourlyTable;
using db::kRawTable;

struct SampleCounts {
  std::int64_t raw_rows = 0;
  std::int64_t hourly_rows = 0;
  std::int64_t brell_rows = 0;
};

/// Writes the three tables in time order. `options` must have passed check_options.
std::expected<SampleCounts, std::string> generate_sample(const SampleOptions& options, RowSink& sink);

}  // namespace tessaro::tools
