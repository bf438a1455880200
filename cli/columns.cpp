// Column expansion and order/filter derivation.
#include "cli/columns.h"

#include <array>
#include <utility>

#include "cli/command_line.h"
#include "core/name_list.h"
#include "core/text.h"
#include "db/queries/resources.h"

namespace tessaro::cli {
namespace {

// "all": every resource in select-list order, then the MySQL figures.
constexpr auto kAllColumnList = core::make_name_list<[](auto add) {
  for (const db::Resource& r : db::kResources) add(r.name);
  add(kMysqlColumn);
}>();
constexpr auto kAllColumns = kAllColumnList.views();

// The alias an order key names: "<name>" and "a<name>" the average, "m<name>" the maximum,
// "<name>f" the fault count, "anyf" and "any_faults" the fault total.
std::optional<std::string_view> known_alias(std::string_view key) {
  if (key == "anyf" || key == "any_faults") return db::kAggregateAliases.back();
  for (std::size_t i = 0; i < db::kResources.size(); ++i) {
    const std::string_view name = db::kResources[i].name;
    const std::string_view* aliases = &db::kAggregateAliases[i * 4];  // average, maximum, limit, faults
    if (key == name || (key.starts_with('a') && key.substr(1) == name)) return aliases[0];
    if (key.starts_with('m') && key.substr(1) == name) return aliases[1];
    if (key.ends_with('f') && key.substr(0, key.size() - 1) == name) return aliases[3];
  }
  return std::nullopt;
}

}  // namespace

ColumnList expand_columns(const std::vector<std::string>& show) {
  ColumnList columns;
  for (const auto& word : show) {
    const std::string lower = core::to_lower(word);
    if (lower == "all") {
      columns.insert(columns.end(), kAllColumns.begin(), kAllColumns.end());
      continue;
    }
    std::string_view rest = lower;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = core::trim(rest.substr(0, comma));
      if (!piece.empty()) columns.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return columns;
}

OrderChoice derive_order(const std::optional<std::string>& order_by, const std::optional<std::string>& by_fault) {
  if (order_by) {
    const std::string w = core::to_lower(*order_by);
    if (w.ends_with(kFaultsSuffix)) return {w.substr(0, w.size() - kFaultsSuffix.size()) + "f", false};
    if (w.starts_with(kBrellPrefix)) return {std::nullopt, true};
    return {"a" + w, false};
  }
  if (by_fault) return {*by_fault + "f", false};  // "any" gives "anyf"
  return {};
}

std::string order_alias(const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::string(db::kDefaultOrderAlias);
  std::string lower = core::to_lower(*key);
  if (const auto alias = known_alias(lower)) return std::string(*alias);
  return lower;
}

UsageChoice derive_usage(const std::optional<std::string>& by_usage) {
  if (!by_usage) return {};
  if (core::to_lower(*by_usage).starts_with(kBrellPrefix)) return {UsageChoice::Kind::Brell, {}};
  return {UsageChoice::Kind::Qex, *by_usage};
}

}  // namespace tessaro::cli
