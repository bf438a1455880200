// The brell helper's per-account MySQL limits.
#include "plugins/brell_limits.h"

#include <fmt/format.h>

#include "core/system_paths.h"
#include "core/text.h"
#include "plugins/json_answer.h"
#include "plugins/split_call.h"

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
  std::unordered_map<std::string, BrellLimits> result;
  if (names.empty()) return result;
  // Too many names for one start are asked in parts; a name answered twice keeps the later
  // answer, and a part that fails leaves the whole question unanswered, as one failed call would.
  auto ok = call_in_parts(core::paths::kBrellHelper, {"limits"}, names, kTimeLimitSecs,
                          [&](std::string_view text) -> std::expected<void, std::string> {
                            auto part = parse_brell_limits(text);
                            if (!part) return std::unexpected(std::move(part.error()));
                            if (result.empty()) {
                              result = std::move(*part);
                            } else {
                              for (auto& [name, limits] : *part) result.insert_or_assign(name, std::move(limits));
                            }
                            return {};
                          });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return result;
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
