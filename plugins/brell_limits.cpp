// The brell helper's per-account MySQL limits.
#include "plugins/brell_limits.h"

#include <fmt/format.h>

#include "core/system_paths.h"
#include "core/text.h"
#include "plugins/helper_runner.h"
#include "plugins/json_answer.h"

namespace tessaro::plugins {
namespace {

constexpr std::uint64_t kTimeLimitSecs = 15;
constexpr std::size_t kQuotedOutputBytes = 200;
constexpr double kIoFactor = 1024.0;

constexpr JsonShape kNumberOrNull{JsonType::Number, true};
constexpr JsonShape kBoolean{JsonType::Boolean};
constexpr JsonShape kStringOrNull{JsonType::String, true};
constexpr JsonField kLimitFields[] = {
    {"cpu", &kNumberOrNull, false},
    {"io", &kNumberOrNull, false},
    {"absent", &kBoolean, false},
    {"error", &kStringOrNull, false},
};
// One account's limits: a key given twice is an error, unlike the account keys around it.
constexpr JsonShape kLimits{JsonType::Object, false, nullptr, kLimitFields, true};
constexpr JsonShape kLimitsByAccount{JsonType::Map, false, &kLimits};

std::optional<double> number_or_absent(const nlohmann::json& limits, const char* key) {
  const auto it = limits.find(key);
  if (it == limits.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::expected<std::unordered_map<std::string, BrellLimits>, std::string> parse_brell_limits(std::string_view text) {
  auto doc = read_json_answer(text, kLimitsByAccount);
  if (!doc) {
    return std::unexpected(fmt::format("failed to parse brell-helper JSON: {}: output={}", doc.error(),
                                       core::utf8_prefix(text, kQuotedOutputBytes)));
  }
  std::unordered_map<std::string, BrellLimits> result;
  result.reserve(doc->size());
  for (auto& [name, limits] : doc->items()) {
    BrellLimits l;
    l.cpu = number_or_absent(limits, "cpu");
    l.io = number_or_absent(limits, "io");
    if (auto it = limits.find("absent"); it != limits.end()) l.absent = it->get<bool>();
    if (auto it = limits.find("error"); it != limits.end() && it->is_string()) l.error = it->get<std::string>();
    result.insert_or_assign(name, std::move(l));
  }
  return result;
}

std::expected<std::unordered_map<std::string, BrellLimits>, std::string> fetch_brell_limits(
    const std::vector<std::string>& names) {
  if (names.empty()) return std::unordered_map<std::string, BrellLimits>{};
  std::vector<std::string> args{"limits"};
  args.reserve(names.size() + 1);
  args.insert(args.end(), names.begin(), names.end());
  auto text = run_helper_text(core::paths::kBrellHelper, args, kTimeLimitSecs);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_brell_limits(*text);
}

BrellLimitTable brell_limit_table(const std::unordered_map<std::string, BrellLimits>& limits) {
  BrellLimitTable table;
  for (const auto& [name, l] : limits) {
    if (l.cpu && l.io) table.emplace(name, AccountLimits{*l.cpu, *l.io * kIoFactor});
  }
  return table;
}

BrellLimitTable brell_limits(const std::vector<std::string>& names) {
  auto answer = fetch_brell_limits(names);
  if (!answer) return {};  // no helper failure ends a run: the table is just empty
  return brell_limit_table(*answer);
}

}  // namespace tessaro::plugins
