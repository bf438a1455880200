// Account names from the system account database, looked up at most once per id within a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro::cli {

class AccountNames {
 public:
  /// The name of the account whose user id is `id`; nothing for ids that are no user id.
  std::optional<std::string> operator()(std::int64_t id);

  /// Many ids: one pass over the account database instead of one search per id (a lookup by
  /// id reads the account file from its start each time); it settles the ids it misses too
  /// when every name source lists all of its entries (core::names_for_uids).
  void prefetch(const std::vector<std::int64_t>& ids);

 private:
  std::unordered_map<std::int64_t, std::optional<std::string>> cache_;
};

}  // namespace tessaro::cli
