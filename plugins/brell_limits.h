// The brell helper's per-account MySQL limits.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaro::plugins {

/// One account's limits as the helper gives them: a number or nothing each. Its answer may also
/// say that brell has no limits for the account and give an error text, which are checked and
/// not kept.
struct BrellLimits {
  std::optional<double> cpu;
  std::optional<double> io;
};

/// One account's MySQL limits as the report shows them.
struct AccountLimits {
  double cpu = 0;
  double io = 0;  // the helper's I/O limit x 1024
  bool operator==(const AccountLimits&) const = default;
};

/// Account name -> its limits.
using BrellLimitTable = std::unordered_map<std::string, AccountLimits>;

std::expected<std::unordered_map<std::string, BrellLimits>, std::string> fetch_brell_limits(
    const std::vector<std::string>& names);
BrellLimitTable brell_limits(const std::vector<std::string>& names);

/// Keeps the accounts whose CPU and I/O limits are both numbers, as (cpu, io x 1024).
BrellLimitTable brell_limit_table(const std::unordered_map<std::string, BrellLimits>& limits);

/// Parses the helper's answer; exposed for tests.
std::expected<std::unordered_map<std::string, BrellLimits>, std::string> parse_brell_limits(std::string_view text);

}  // namespace tessaro::plugins
