// How --show, --order-by, --by-usage, --by-fault and --limit shape a report: the column list,
// the sort alias, the brell order flag and the filters handed to the queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::cli {

/// The column of the MySQL (brell) figures.
inline constexpr std::string_view kMysqlColumn = "mysql";

/// Lower-case column names in request order, duplicates allowed; unknown names are kept.
using ColumnList = std::vector<std::string>;

ColumnList expand_columns(const std::vector<std::string>& show);

struct OrderChoice {
  std::optional<std::string> key;  // e.g. "acpu", "cpuf", "anyf"
  bool brell_order = false;        // --order-by mysql_*: follow the brell samples
};

OrderChoice derive_order(const std::optional<std::string>& order_by, const std::optional<std::string>& by_fault);

/// The aggregate alias a key sorts by ("aCPU" when absent or empty); unknown keys come back
/// lower-cased and the statement builder falls back to "aCPU" for them.
std::string order_alias(const std::optional<std::string>& key);

struct UsageChoice {
  enum class Kind { None, Qex, Brell } kind = Kind::None;
  std::string field;  // the --by-usage value as typed, for Qex
};

UsageChoice derive_usage(const std::optional<std::string>& by_usage);

}  // namespace tessaro::cli
