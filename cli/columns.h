// How --show, --order-by, --by-usage, --by-fault and --limit shape a report: the column list,
// and the sort key, brell order and filters resolved once into the queries' own types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries/statement.h"

namespace tessaro::cli {

/// The column of the MySQL (brell) figures.
inline constexpr std::string_view kMysqlColumn = "mysql";
/// The --show word that stands for every resource and the MySQL column.
inline constexpr std::string_view kAllColumnsWord = "all";

/// Lower-case column names in request order, duplicates allowed; unknown names are kept.
using ColumnList = std::vector<std::string>;

ColumnList expand_columns(const std::vector<std::string>& show);

struct OrderChoice {
  db::Aggregate key = db::kDefaultSortKey;  // the CPU average unless a known field is named
  bool brell_order = false;                 // --order-by mysql_*: follow the brell samples
};

/// --order-by (a resource: its average; "<resource>_faults" and "any_faults": fault counts;
/// "mysql_*": the brell order), else --by-fault (its fault count), else the CPU average. Letter
/// case does not matter; a text that names no field sorts by the CPU average.
OrderChoice derive_order(const std::optional<std::string>& order_by, const std::optional<std::string>& by_fault);

/// The summary's filters.
struct Filters {
  std::optional<db::UsageFilter> usage;   // --by-usage naming a QEX resource
  bool brell_only = false;                // --by-usage mysql_*: only the accounts with brell samples
  std::optional<db::FaultFilter> faults;  // --by-fault
};

/// --by-usage with --percentage, --by-fault with --threshold. Letter case does not matter; a
/// name that selects no resource adds no condition.
Filters derive_filters(const std::optional<std::string>& by_usage, std::uint32_t percentage,
                       const std::optional<std::string>& by_fault, std::uint32_t threshold);

}  // namespace tessaro::cli
