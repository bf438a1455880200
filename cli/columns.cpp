// Column expansion and the choice words' parsers: each word is matched, after Unicode lower-casing,
// against the forms its list is made of.
#include "cli/columns.h"

#include "cli/command_line.h"
#include "core/name_list.h"
#include "core/text.h"
#include "db/queries/resources.h"

namespace tessaro::cli {
namespace {

// "all": every resource in select-list order, then the MySQL figures.
report::ColumnRequest all_columns() {
  report::ColumnRequest all;
  for (const db::Resource& r : db::kResources) all.push_back({&r, false, {}});
  all.push_back({nullptr, true, {}});
  return all;
}

// The fault count a word names: "any" the total of all resources, a resource its own.
std::optional<db::Aggregate> fault_count(std::string_view lowered) {
  if (lowered == kAnyFault) return db::kFaultTotal;
  if (const db::Resource* r = db::find_resource(lowered)) return db::Aggregate{r, db::Figure::Faults};
  return std::nullopt;
}

// "mysql_<resource>" for a resource that carries a MySQL figure.
bool names_mysql_figure(std::string_view lowered) {
  if (!lowered.starts_with(kBrellPrefix)) return false;
  const db::Resource* r = db::find_resource(lowered.substr(kBrellPrefix.size()));
  return r != nullptr && r->mysql != db::MysqlFigure::None;
}

std::unexpected<std::string> not_a_choice(std::string_view value, std::string_view option,
                                          std::span<const std::string_view> accepted) {
  return std::unexpected(invalid_choice_text(value, option, accepted));
}

std::expected<db::Aggregate, std::string> parse_fault_count(const std::string& value) {
  if (const auto count = fault_count(core::to_lower(value))) return *count;
  return not_a_choice(value, "--by-fault", FAULT_FIELDS);
}

}  // namespace

report::ColumnRequest expand_columns(const std::vector<std::string>& show) {
  report::ColumnRequest columns;
  for (const auto& word : show) {
    // Names are made valid UTF-8 first: two different invalid bytes both read U+FFFD, so they
    // must meet as one column before the list is deduplicated and sorted.
    const std::string lower = core::to_lower(core::utf8_lossy(word));
    if (lower == kAllColumnsWord) {
      const report::ColumnRequest all = all_columns();
      columns.insert(columns.end(), all.begin(), all.end());
      continue;
    }
    std::string_view rest = lower;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = core::trim(rest.substr(0, comma));
      if (!piece.empty()) columns.push_back(report::RequestedColumn::named(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return columns;
}

std::expected<OrderChoice, std::string> parse_order(const std::optional<std::string>& order_by,
                                                    const std::optional<std::string>& by_fault) {
  if (order_by) {
    const std::string w = core::to_lower(*order_by);
    if (w.ends_with(kFaultsSuffix)) {
      if (const auto count = fault_count(std::string_view(w).substr(0, w.size() - kFaultsSuffix.size())))
        return OrderChoice{*count};
    } else if (names_mysql_figure(w)) {
      return OrderChoice{db::kDefaultSortKey, true};
    } else if (const db::Resource* r = db::find_resource(w)) {
      return OrderChoice{{r, db::Figure::Average}};
    }
    return not_a_choice(*order_by, "--order-by", ORDER_FIELDS);
  }
  if (by_fault) {
    auto count = parse_fault_count(*by_fault);
    if (!count) return std::unexpected(std::move(count.error()));
    return OrderChoice{*count};
  }
  return OrderChoice{};
}

std::expected<Filters, std::string> parse_filters(const std::optional<std::string>& by_usage, std::uint32_t percentage,
                                                  const std::optional<std::string>& by_fault, std::uint32_t threshold) {
  Filters f;
  if (by_fault) {
    auto count = parse_fault_count(*by_fault);
    if (!count) return std::unexpected(std::move(count.error()));
    const bool any = count->resource == nullptr;
    f.faults = db::FaultFilter{any, any ? std::vector<const db::Resource*>{} : std::vector{count->resource},
                               static_cast<double>(threshold)};
  }
  if (by_usage) {
    const std::string w = core::to_lower(*by_usage);
    if (names_mysql_figure(w)) {
      f.brell_only = true;
    } else if (const db::Resource* r = db::find_resource(w)) {
      f.usage = db::UsageFilter{{r}, static_cast<double>(percentage) / 100.0};
    } else {
      return not_a_choice(*by_usage, "--by-usage", USAGE_FIELDS);
    }
  }
  return f;
}

}  // namespace tessaro::cli
