// The control panel's helper: reseller accounts, administrators, and account information.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::plugins {

struct UserInfo {
  std::int64_t uid = 0;
  std::string username, email, locale, display_name, reseller, domain;
};

struct UnresolvedUid {
  std::int64_t uid = 0;
  std::string reason;
};

struct UserLookupResult {
  std::vector<UserInfo> users;
  std::vector<UnresolvedUid> unresolved;
};

std::expected<std::vector<std::string>, std::string> panel_admins();
std::expected<std::vector<std::string>, std::string> reseller_users(const std::string& reseller);
std::expected<UserLookupResult, std::string> user_info(const std::vector<std::int64_t>& uids);

/// Answer parsers (the helper's standard output text); exposed for tests.
std::expected<std::vector<std::string>, std::string> parse_name_list(std::string_view text, std::string_view what);
std::expected<UserLookupResult, std::string> parse_user_lookup(std::string_view text);

}  // namespace tessaro::plugins
