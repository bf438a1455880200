// The control panel's helper: reseller accounts, administrators, and account information.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::plugins {

/// What the panel says of one account. Its answer also holds the e-mail address, the locale
/// and the display name, which are checked and not kept.
struct UserInfo {
  std::int64_t uid = 0;
  std::string username, reseller, domain;
};

/// The panel's answer: the accounts it knows. Its list of the ids it could not look up is
/// checked and not kept.
struct UserLookupResult {
  std::vector<UserInfo> users;
};

std::expected<std::vector<std::string>, std::string> panel_admins();
std::expected<std::vector<std::string>, std::string> reseller_users(const std::string& reseller);
std::expected<UserLookupResult, std::string> user_info(const std::vector<std::int64_t>& uids);

/// Answer parsers (the helper's standard output text); exposed for tests.
std::expected<std::vector<std::string>, std::string> parse_name_list(std::string_view text, std::string_view what);
std::expected<UserLookupResult, std::string> parse_user_lookup(std::string_view text);

}  // namespace tessaro::plugins
