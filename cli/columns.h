// How --show, --order-by, --by-usage, --by-fault and --limit shape a report: the columns, and the
// sort key, brell order and filters, each word parsed once into the queries' own types.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries/statement.h"
#include "report/records.h"

namespace tessaro::cli {

/// The --show word that stands for every resource and the MySQL column.
inline constexpr std::string_view kAllColumnsWord = "all";

/// --show resolved: per comma-separated word (letter case ignored) a resource, the MySQL figures,
/// or a word that names neither (kept for the document), in request order, repeats allowed.
report::ColumnRequest expand_columns(const std::vector<std::string>& show);

struct OrderChoice {
  db::Aggregate key = db::kDefaultSortKey;  // the CPU average unless another field is named
  bool brell_order = false;                 // --order-by mysql_*: follow the brell samples
};

/// --order-by (a resource: its average; "<resource>_faults" and "any_faults": fault counts;
/// "mysql_*": the brell order), else --by-fault (its fault count), else the CPU average. Letter
/// case does not matter; a word that names no field is the error naming the choices.
std::expected<OrderChoice, std::string> parse_order(const std::optional<std::string>& order_by,
                                                    const std::optional<std::string>& by_fault);

/// The summary's filters.
struct Filters {
  std::optional<db::UsageFilter> usage;   // --by-usage naming a QEX resource
  bool brell_only = false;                // --by-usage mysql_*: only the accounts with brell samples
  std::optional<db::FaultFilter> faults;  // --by-fault
};

/// --by-fault with --threshold, --by-usage with --percentage, checked in that order. Letter case
/// does not matter; a word that names no field is the error naming the choices.
std::expected<Filters, std::string> parse_filters(const std::optional<std::string>& by_usage, std::uint32_t percentage,
                                                  const std::optional<std::string>& by_fault, std::uint32_t threshold);

}  // namespace tessaro::cli
