// Many account-database questions at once: one pass over the database, and bounded lookups for
// what that pass cannot settle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tessaro::core {

/// What one pass over the account database settles, judged from the "passwd" sources of
/// nsswitch.conf.
struct PasswdSources {
  /// Every source lists all of its entries, so an id or name the pass does not meet has no entry.
  bool listed_completely = false;
  /// A source answers lookups for root (0) and nobody (65534) that its listing leaves out.
  bool synthesises_root_and_nobody = false;
};

PasswdSources passwd_sources(std::string_view nsswitch_conf);
/// The sources of this system (/etc/nsswitch.conf); an unreadable file settles nothing.
PasswdSources passwd_sources();

struct LookupBound {
  unsigned workers = 8;
  std::chrono::milliseconds budget{10000};
};

/// Runs lookup(0) .. lookup(count - 1), at most bound.workers at a time, and starts no lookup
/// once bound.budget has passed. Returns how many ran.
std::size_t run_bounded(std::size_t count, const std::function<void(std::size_t)>& lookup, LookupBound bound = {});

/// The name of each uid (nullopt: no entry, a name that is not UTF-8, or no answer within the
/// bound). One pass over the database; lookups one by one only for what the pass leaves open.
std::unordered_map<std::uint32_t, std::optional<std::string>> names_for_uids(
    const std::unordered_set<std::uint32_t>& uids, LookupBound bound = {});

/// The uid of each name that has an entry (names without one, or without an answer within the
/// bound, are absent). As names_for_uids, in the other direction.
std::unordered_map<std::string, std::uint32_t> uids_for_names(std::span<const std::string> names,
                                                              LookupBound bound = {});

}  // namespace tessaro::core
