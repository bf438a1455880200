// Test helper: the typed sort key and filters of a summary from the names the tests are written
// in: aliases ("IOPSf", "acpu"), resource names ("pmem", "CPU") and "any".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "db/queries/statement.h"

namespace tessaro::db::testing {

using Names = std::vector<std::string>;

/// The aggregate whose alias is `alias` without regard to ASCII case; the CPU average otherwise.
inline Aggregate sort_key(std::string_view alias) {
  if (core::iequals_ascii(alias, alias_of(kFaultTotal))) return kFaultTotal;
  for (const Resource& r : kResources)
    for (const Figure f : {Figure::Average, Figure::Maximum, Figure::Limit, Figure::Faults})
      if (core::iequals_ascii(alias, alias_of({&r, f}))) return {&r, f};
  return kDefaultSortKey;
}

/// The resources the names select; names that select none are left out.
inline std::vector<const Resource*> resources_named(const Names& names) {
  std::vector<const Resource*> out;
  for (const auto& name : names)
    if (const Resource* r = find_resource(name)) out.push_back(r);
  return out;
}

inline std::optional<UsageFilter> usage_filter(const std::optional<Names>& names, double ratio) {
  if (!names) return std::nullopt;
  return UsageFilter{resources_named(*names), ratio};
}

/// "any" (any case) selects the fault total.
inline std::optional<FaultFilter> fault_filter(const std::optional<Names>& names, double threshold) {
  if (!names) return std::nullopt;
  FaultFilter f{false, resources_named(*names), threshold};
  for (const auto& name : *names) f.any = f.any || core::iequals_ascii(name, "any");
  return f;
}

}  // namespace tessaro::db::testing
