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

// The fault count a name selects: "any" the total of all resources, a resource its own; a name
// that selects neither sorts by the CPU average.
db::Aggregate fault_count(std::string_view lowered) {
  if (lowered == kAnyFault) return db::kFaultTotal;
  if (const db::Resource* r = db::find_resource(lowered)) return {r, db::Figure::Faults};
  return db::kDefaultSortKey;
}

std::vector<const db::Resource*> resources_named(std::string_view name) {
  if (const db::Resource* r = db::find_resource(name)) return {r};
  return {};
}

}  // namespace

ColumnList expand_columns(const std::vector<std::string>& show) {
  ColumnList columns;
  for (const auto& word : show) {
    // Names are made valid UTF-8 first: two different invalid bytes both read U+FFFD, so they
    // must meet as one column before the list is deduplicated and sorted.
    const std::string lower = core::to_lower(core::utf8_lossy(word));
    if (lower == kAllColumnsWord) {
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
    if (w.ends_with(kFaultsSuffix))
      return {fault_count(std::string_view(w).substr(0, w.size() - kFaultsSuffix.size()))};
    if (w.starts_with(kBrellPrefix)) return {db::kDefaultSortKey, true};
    if (const db::Resource* r = db::find_resource(w)) return {{r, db::Figure::Average}};
    return {};
  }
  if (by_fault) return {fault_count(core::to_lower(*by_fault))};
  return {};
}

Filters derive_filters(const std::optional<std::string>& by_usage, std::uint32_t percentage,
                       const std::optional<std::string>& by_fault, std::uint32_t threshold) {
  Filters f;
  if (by_usage && core::to_lower(*by_usage).starts_with(kBrellPrefix)) {
    f.brell_only = true;
  } else if (by_usage) {
    f.usage = db::UsageFilter{resources_named(*by_usage), static_cast<double>(percentage) / 100.0};
  }
  if (by_fault) {
    const bool any = core::to_lower(*by_fault) == kAnyFault;
    f.faults = db::FaultFilter{any, any ? std::vector<const db::Resource*>{} : resources_named(*by_fault),
                               static_cast<double>(threshold)};
  }
  return f;
}

}  // namespace tessaro::cli
