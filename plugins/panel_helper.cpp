// The control panel's helper: reseller accounts, administrators, and account information.
#include "plugins/panel_helper.h"

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "core/system_paths.h"
#include "core/text.h"
#include "plugins/helper_runner.h"
#include "plugins/json_answer.h"
#include "plugins/split_call.h"

namespace tessaro::plugins {
namespace {

constexpr std::uint64_t kTimeLimitSecs = 30;
constexpr std::size_t kQuotedOutputBytes = 200;

constexpr JsonShape kString{JsonType::String};
constexpr JsonShape kInteger{JsonType::Integer};
constexpr JsonShape kNameList{JsonType::Array, false, &kString};

constexpr JsonField kUserInfoFields[] = {
    {"uid", &kInteger},          {"username", &kString}, {"email", &kString},  {"locale", &kString},
    {"display_name", &kString},  {"reseller", &kString}, {"domain", &kString},
};
constexpr JsonShape kUserInfo{JsonType::Object, false, nullptr, kUserInfoFields};
constexpr JsonField kUnresolvedFields[] = {{"uid", &kInteger}, {"reason", &kString}};
constexpr JsonShape kUnresolved{JsonType::Object, false, nullptr, kUnresolvedFields};
constexpr JsonShape kUserInfoList{JsonType::Array, false, &kUserInfo};
constexpr JsonShape kUnresolvedList{JsonType::Array, false, &kUnresolved};
constexpr JsonField kLookupFields[] = {{"users", &kUserInfoList}, {"unresolved", &kUnresolvedList}};
constexpr JsonShape kUserLookup{JsonType::Object, false, nullptr, kLookupFields};

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

std::expected<std::string, std::string> ask_panel(const std::vector<std::string>& args) {
  return run_helper_text(core::paths::kPanelHelper, args, kTimeLimitSecs);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_name_list(std::string_view text, std::string_view what) {
  auto doc = read_json_answer(text, kNameList);
  if (!doc) return std::unexpected(fmt::format("failed to parse {} JSON: {}", what, doc.error()));
  std::vector<std::string> names;
  names.reserve(doc->size());
  for (auto& name : *doc) names.push_back(std::move(name.get_ref<std::string&>()));
  return names;
}

std::expected<UserLookupResult, std::string> parse_user_lookup(std::string_view text) {
  auto doc = read_json_answer(text, kUserLookup);
  if (!doc) {
    return std::unexpected(fmt::format("failed to parse user-info-sys JSON: {}: output={}", doc.error(),
                                       core::utf8_prefix(text, kQuotedOutputBytes)));
  }
  UserLookupResult result;
  for (auto& u : doc->at("users")) {
    result.users.push_back(UserInfo{
        .uid = u.at("uid").get<std::int64_t>(),
        .username = std::move(u.at("username").get_ref<std::string&>()),
        .email = std::move(u.at("email").get_ref<std::string&>()),
        .locale = std::move(u.at("locale").get_ref<std::string&>()),
        .display_name = std::move(u.at("display_name").get_ref<std::string&>()),
        .reseller = std::move(u.at("reseller").get_ref<std::string&>()),
        .domain = std::move(u.at("domain").get_ref<std::string&>()),
    });
  }
  for (auto& u : doc->at("unresolved")) {
    result.unresolved.push_back(UnresolvedUid{
        .uid = u.at("uid").get<std::int64_t>(),
        .reason = std::move(u.at("reason").get_ref<std::string&>()),
    });
  }
  return result;
}

std::expected<std::vector<std::string>, std::string> panel_admins() {
  auto text = ask_panel({"admins"});
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_name_list(*text, "admins");
}

std::expected<std::vector<std::string>, std::string> reseller_users(const std::string& reseller) {
  auto text = ask_panel({"reseller-users", reseller});
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_name_list(*text, "reseller-users");
}

std::expected<UserLookupResult, std::string> user_info(const std::vector<std::int64_t>& uids) {
  if (uids.empty()) return UserLookupResult{};
  std::vector<std::string> ids;
  ids.reserve(uids.size());
  for (const auto uid : uids) ids.push_back(std::to_string(uid));
  // Too many ids for one start are asked in parts and the answers joined in order, so later
  // entries still win; a part that fails leaves the whole question unanswered, as one failed call would.
  UserLookupResult result;
  auto ok = call_in_parts(core::paths::kPanelHelper, {"user-info-sys"}, ids, kTimeLimitSecs,
                          [&](std::string_view text) -> std::expected<void, std::string> {
                            auto part = parse_user_lookup(text);
                            if (!part) return std::unexpected(std::move(part.error()));
                            append_moved(result.users, part->users);
                            append_moved(result.unresolved, part->unresolved);
                            return {};
                          });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return result;
}

}  // namespace tessaro::plugins
