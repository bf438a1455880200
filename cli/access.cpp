// Who may see what: the scope rules, the server id rule and the administrators a summary hides.
#include "cli/access.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/account_batch.h"
#include "plugins/panel_helper.h"

namespace tessaro::cli {
namespace {

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The uids of names in their order, names without an account left out.
std::vector<std::int64_t> uids_in_order(const std::vector<std::string>& names) {
  // One batch lookup serves the whole list. The loop below walks names rather than the result, so
  // the given order and any repeats survive.
  const auto uids = core::uids_for_names(names);
  std::vector<std::int64_t> out;
  for (const auto& name : names)
    if (const auto it = uids.find(name); it != uids.end()) out.push_back(it->second);
  return out;
}

}  // namespace

Directory Directory::system() {
  return Directory{
      .reseller_user_ids =
          [](const std::string& reseller) {
            auto names = plugins::reseller_users(reseller);
            // A failed panel call becomes an empty list, so decide_scope cannot tell it from a
            // reseller without users. Either way the scope can only shrink.
            return names ? uids_in_order(*names) : std::vector<std::int64_t>{};
          },
      .uid_of = [](const std::string& name) -> std::optional<std::uint32_t> {
        if (auto uid = core::uid_for_user_name(name)) return *uid;
        return std::nullopt;
      },
      .admin_ids =
          [] {
            auto names = plugins::panel_admins();
            return names ? uids_in_order(*names) : std::vector<std::int64_t>{};
          },
  };
}

std::vector<std::int64_t> reseller_accounts(const std::string& reseller, const Directory& directory,
                                            core::AccountIds accounts) {
  std::vector<std::int64_t> list = directory.reseller_user_ids(reseller);
  if (const auto uid = directory.uid_of(reseller)) {
    // Only these two ids are checked for repeats; repeats from the panel stay. With a ceiling of
    // 1000000000, uid 1500 adds 1500 and 1000001500.
    for (const std::int64_t own : {std::int64_t{*uid}, accounts.container_of(*uid)})
      if (!contains(list, own)) list.push_back(own);
  }
  return list;
}

std::variant<ReportScope, Denial> decide_scope(const std::optional<std::int64_t>& id,
                                               const std::optional<std::string>& for_reseller, core::Caller caller,
                                               core::AccountIds accounts, const Directory& directory) {
  // Must come first: root inside a container is not privileged, so the next line would give it the
  // history of uid 0.
  if (!caller.in_host_namespace) return Denial{std::string(kPermissionDenied)};
  if (!caller.privileged()) return ReportScope{SingleAccount{caller.uid}};
  if (!for_reseller) return id ? ReportScope{SingleAccount{*id}} : ReportScope{AllAccounts{}};
  std::vector<std::int64_t> list = reseller_accounts(*for_reseller, directory, accounts);
  // An empty list stays a list scope. Turning it into AllAccounts would show every account for an
  // unknown reseller.
  if (!id) return ReportScope{AccountList{std::move(list)}};
  if (contains(list, *id)) return ReportScope{SingleAccount{*id}};
  return Denial{fmt::format("Permission denied. User with id {} does not belong reseller `{}`", *id, *for_reseller)};
}

std::variant<ReportScope, Denial> decide_fleet_scope(core::Caller caller) {
  if (!caller.privileged()) return Denial{std::string(kPermissionDenied)};
  return ReportScope{AllServers{}};
}

std::optional<std::vector<std::int64_t>> expand_ids(const ReportScope& scope, core::AccountIds accounts) {
  const auto* list = std::get_if<AccountList>(&scope);
  // No value means no list to restrict by, which differs from an empty vector, a list that reaches
  // no account.
  if (list == nullptr) return std::nullopt;
  std::vector<std::int64_t> ids = list->ids;
  // Reads the scope's list, not ids: push_back may reallocate ids during the loop, and the shifted
  // ids would be shifted again.
  for (const std::int64_t id : list->ids) ids.push_back(accounts.shifted(id));
  return ids;
}

std::optional<std::string> choose_server_id(const std::string& configured, const std::optional<std::string>& requested,
                                            core::Caller caller) {
  if (!requested) return configured;
  if (caller.privileged()) return requested;
  // The comparison is exact, so a different case or a trailing space counts as another server.
  if (*requested == configured) return configured;
  return std::nullopt;
}

std::unordered_set<std::int64_t> administrators(core::Caller caller, const Directory& directory) {
  // Returns before the panel is asked; for these callers the set is empty.
  if (!caller.privileged()) return {};
  const std::vector<std::int64_t> ids = directory.admin_ids();
  return {ids.begin(), ids.end()};
}

}  // namespace tessaro::cli
