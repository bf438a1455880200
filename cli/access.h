// Who may see what: the accounts a report covers (its scope), the server whose rows a caller may
// read, and the administrators whose accounts a summary leaves out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/account_id.h"
#include "core/identity.h"

namespace tessaro::cli {

struct AllAccounts {};
struct SingleAccount {
  std::int64_t id;
};
struct AccountList {
  std::vector<std::int64_t> ids;
};
/// Every server of the database and their accounts (a fleet report).
struct AllServers {};
/// Every account (a summary), one account (its history), a reseller's accounts (a summary), or
/// every server.
using ReportScope = std::variant<AllAccounts, SingleAccount, AccountList, AllServers>;

/// A refusal; its text is the document's result, not an error of the run.
struct Denial {
  std::string text;
};

inline constexpr std::string_view kPermissionDenied = "Permission denied";

/// The outside answers the rules need: the control panel's and the account database's.
struct Directory {
  /// The uids of the reseller's accounts in the panel's order (names without an account are
  /// skipped, a repeated one stays repeated); none when the panel fails.
  std::function<std::vector<std::int64_t>(const std::string& reseller)> reseller_user_ids;
  /// The uid of an account name.
  std::function<std::optional<std::uint32_t>(const std::string& name)> uid_of;
  /// The uids of the panel's administrators; none when the panel fails.
  std::function<std::vector<std::int64_t>()> admin_ids;

  /// The panel helper and the system's account database.
  static Directory system();
};

/// The accounts a reseller may see: its users, then its own uid and its own container.
std::vector<std::int64_t> reseller_accounts(const std::string& reseller, const Directory& directory,
                                            core::AccountIds accounts);

/// The scope of a report for `caller` asking for `id` and `for_reseller`: outside the host's user
/// namespace nothing; an ordinary user its own history whatever it asked; root on the host what
/// it asked, within the reseller's accounts when it names a reseller.
std::variant<ReportScope, Denial> decide_scope(const std::optional<std::int64_t>& id,
                                               const std::optional<std::string>& for_reseller, core::Caller caller,
                                               core::AccountIds accounts, const Directory& directory);

/// The scope of --all-servers: every server for root on the host (as --server_id naming another
/// server is), a denial for everyone else.
std::variant<ReportScope, Denial> decide_fleet_scope(core::Caller caller);

/// The ids a list scope reaches: each id, then each id in the other place (plus the uid ceiling);
/// nothing for the other scopes.
std::optional<std::vector<std::int64_t>> expand_ids(const ReportScope& scope, core::AccountIds accounts);

/// The configured server id, or the requested one when the caller may read it (root on the host
/// any, everyone else only the configured one); nothing otherwise.
std::optional<std::string> choose_server_id(const std::string& configured, const std::optional<std::string>& requested,
                                            core::Caller caller);

/// The administrators whose accounts a summary leaves out: asked of the panel for root on the
/// host only.
std::unordered_set<std::int64_t> administrators(core::Caller caller, const Directory& directory);

}  // namespace tessaro::cli
