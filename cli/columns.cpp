// Column expansion and order/filter derivation.
#include "cli/columns.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace tessaro::cli {
namespace {

constexpr std::array<std::string_view, 8> kAllColumns = {"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops", "mysql"};

constexpr std::pair<std::string_view, std::string_view> kOrderAliases[] = {
    {"cpu", "aCPU"},     {"acpu", "aCPU"},     {"mcpu", "mCPU"},     {"cpuf", "CPUf"},
    {"ep", "aEP"},       {"aep", "aEP"},       {"mep", "mEP"},       {"epf", "EPf"},
    {"vmem", "aVMem"},   {"avmem", "aVMem"},   {"mvmem", "mVMem"},   {"vmemf", "VMemF"},
    {"pmem", "aPMem"},   {"apmem", "aPMem"},   {"mpmem", "mPMem"},   {"pmemf", "PMemF"},
    {"nproc", "aNproc"}, {"anproc", "aNproc"}, {"mnproc", "mNproc"}, {"nprocf", "NprocF"},
    {"io", "aIO"},       {"aio", "aIO"},       {"mio", "mIO"},       {"iof", "IOf"},
    {"iops", "aIOPS"},   {"aiops", "aIOPS"},   {"miops", "mIOPS"},   {"iopsf", "IOPSf"},
    {"anyf", "anyF"},    {"any_faults", "anyF"},
};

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
    constexpr std::string_view kFaults = "_faults";
    if (w.ends_with(kFaults)) return {w.substr(0, w.size() - kFaults.size()) + "f", false};
    if (w.starts_with("mysql_")) return {std::nullopt, true};
    return {"a" + w, false};
  }
  if (by_fault) return {*by_fault == "any" ? std::string("anyf") : *by_fault + "f", false};
  return {};
}

std::string order_alias(const std::optional<std::string>& key) {
  if (!key || key->empty()) return "aCPU";
  const std::string lower = core::to_lower(*key);
  for (const auto& [name, alias] : kOrderAliases)
    if (name == lower) return std::string(alias);
  return lower;
}

UsageChoice derive_usage(const std::optional<std::string>& by_usage) {
  if (!by_usage) return {};
  if (core::to_lower(*by_usage).starts_with("mysql_")) return {UsageChoice::Kind::Brell, {}};
  return {UsageChoice::Kind::Qex, *by_usage};
}

}  // namespace tessaro::cli
