// The brell helper's per-account MySQL limits.
#include "plugins/brell_limits.h"

#include <string_view>
#include <utility>
#include <variant>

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

// Fills the table as the answer is read: each account's object is collected and stored when it
// ends (an account given twice: the later object replaces the earlier one).
class LimitsReceiver : public JsonReceiver {
 public:
  std::unordered_map<std::string, BrellLimits> result;

  void on(JsonEvent& e) override {
    if (e.shape == &kLimits && e.kind == JsonEvent::Kind::BeginObject) {
      current_ = {};
    } else if (e.shape == &kLimits && e.kind == JsonEvent::Kind::End) {
      result.insert_or_assign(std::string(e.key), std::move(current_));
    } else if (e.kind == JsonEvent::Kind::Scalar && e.parent == &kLimits) {
      set(e.key, *e.value);
    }
  }

 private:
  void set(std::string_view key, const JsonScalar& value) {
    if (key == "cpu") current_.cpu = json_number(value);
    if (key == "io") current_.io = json_number(value);
  }

  BrellLimits current_;
};

}  // namespace

std::expected<std::unordered_map<std::string, BrellLimits>, std::string> parse_brell_limits(std::string_view text) {
  LimitsReceiver limits;
  auto read = read_json_answer(text, kLimitsByAccount, limits);
  if (!read) {
    return std::unexpected(fmt::format("failed to parse brell-helper JSON: {}: output={}", read.error(),
                                       core::utf8_prefix(text, kQuotedOutputBytes)));
  }
  return std::move(limits.result);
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
