// The QEX resources: the one table from which the statement builders, the row conversion, the
// report's record builder and the command line's choice lists and help all derive their names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "core/name_list.h"
#include "db/queries/usage_record.h"

namespace tessaro::db {

/// The brell (MySQL) figure that a report column carries beside its QEX figure.
enum class MysqlFigure { None, Cpu, Io };

struct Resource {
  std::string_view name;   // the --show column, and the filter and order name
  std::string_view label;  // alias suffix: aCPU, mCPU, lCPU
  std::string_view usage_column;
  std::string_view limit_column;
  std::string_view fault_column;
  std::string_view fault_alias;
  double UsageRecord::*average;
  double UsageRecord::*maximum;
  double UsageRecord::*limit;
  double UsageRecord::*faults;
  double report_scale;      // memory is stored in 4096-byte pages and reported in bytes
  int choice_rank;          // place in the --by-fault, --by-usage and --order-by choice lists
  int column_rank;          // place in the collector's column order (data sources, fault total)
  bool limit_column_first;  // the collector stores this limit before its usage column
  MysqlFigure mysql;        // the brell figure shown with this column, if any
};

/// In select-list order (the order of the aggregates and of "all" columns).
inline constexpr std::array<Resource, 7> kResources{{
    {"cpu", "CPU", "cpu", "cpu_limit", "cpu_fault", "CPUf", &UsageRecord::aCPU, &UsageRecord::mCPU, &UsageRecord::lCPU,
     &UsageRecord::CPUf, 1, 0, 0, false, MysqlFigure::Cpu},
    {"ep", "EP", "mep", "mep_limit", "mep_fault", "EPf", &UsageRecord::aEP, &UsageRecord::mEP, &UsageRecord::lEP,
     &UsageRecord::EPf, 1, 3, 1, false, MysqlFigure::None},
    {"vmem", "VMem", "mem", "mem_limit", "mem_fault", "VMemF", &UsageRecord::aVMem, &UsageRecord::mVMem,
     &UsageRecord::lVMem, &UsageRecord::VMemF, 4096, 6, 3, false, MysqlFigure::None},
    {"pmem", "PMem", "memphy", "lmemphy", "memphy_fault", "PMemF", &UsageRecord::aPMem, &UsageRecord::mPMem,
     &UsageRecord::lPMem, &UsageRecord::PMemF, 4096, 5, 4, true, MysqlFigure::None},
    {"nproc", "Nproc", "nproc", "lnproc", "nproc_fault", "NprocF", &UsageRecord::aNproc, &UsageRecord::mNproc,
     &UsageRecord::lNproc, &UsageRecord::NprocF, 1, 4, 5, true, MysqlFigure::None},
    {"io", "IO", "io", "io_limit", "io_fault", "IOf", &UsageRecord::aIO, &UsageRecord::mIO, &UsageRecord::lIO,
     &UsageRecord::IOf, 1, 1, 2, false, MysqlFigure::Io},
    {"iops", "IOPS", "iops", "liops", "iops_fault", "IOPSf", &UsageRecord::aIOPS, &UsageRecord::mIOPS,
     &UsageRecord::lIOPS, &UsageRecord::IOPSf, 1, 2, 6, true, MysqlFigure::None},
}};

/// The --show column of the MySQL (brell) figures, and the document's key for them.
inline constexpr std::string_view kMysqlColumn = "mysql";
/// "mysql_": the prefix of the choice words that name a MySQL figure ("mysql_cpu").
inline constexpr auto kMysqlPrefixList = core::make_name_list<[](auto add) { add(kMysqlColumn, "_"); }>();
inline constexpr std::string_view kMysqlPrefix = kMysqlPrefixList.joined();
/// "mysql_cpu", "mysql_io": the MySQL figures' names, each the prefix and the resource that carries it.
inline constexpr auto kMysqlFigureNameList = core::make_name_list<[](auto add) {
  for (const Resource& r : kResources)
    if (r.mysql != MysqlFigure::None) add(kMysqlPrefix, r.name);
}>();
static_assert(
    [] {
      std::size_t n = 0;
      for (const Resource& r : kResources)
        if (r.mysql != MysqlFigure::None && r.mysql != (n++ == 0 ? MysqlFigure::Cpu : MysqlFigure::Io)) return false;
      return n == 2;
    }(),
    "one MySQL figure for CPU, then one for I/O");
/// The name of a MySQL figure (not None).
constexpr std::string_view mysql_figure_name(MysqlFigure m) {
  return kMysqlFigureNameList[m == MysqlFigure::Io ? 1 : 0];
}

/// The resources ordered by one of their ranks.
constexpr std::array<const Resource*, kResources.size()> resources_by(int Resource::*rank) {
  std::array<const Resource*, kResources.size()> out{};
  for (std::size_t i = 0; i < kResources.size(); ++i) out[i] = &kResources[i];
  std::sort(out.begin(), out.end(), [rank](const Resource* a, const Resource* b) { return a->*rank < b->*rank; });
  return out;
}

namespace detail {
constexpr bool ranks_are_a_permutation(int Resource::*rank) {
  const auto sorted = resources_by(rank);
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i]->*rank != static_cast<int>(i)) return false;
  return true;
}
static_assert(ranks_are_a_permutation(&Resource::choice_rank) && ranks_are_a_permutation(&Resource::column_rank),
              "each rank numbers the resources 0..n-1");

// The collector's columns of every resource, each preceded by ", ".
template <class Add>
constexpr void add_resource_columns(Add add) {
  for (const Resource* r : resources_by(&Resource::column_rank)) {
    if (r->limit_column_first) add(", ", r->limit_column);
    add(", ", r->usage_column);
    if (!r->limit_column_first) add(", ", r->limit_column);
    add(", ", r->fault_column);
  }
}
}  // namespace detail

/// Four aggregates per resource (average, maximum, limit, faults), then the fault total.
inline constexpr std::size_t kAggregateCount = kResources.size() * 4 + 1;

/// The aliases of the aggregates in select-list order: aCPU, mCPU, lCPU, CPUf, ..., anyF.
inline constexpr auto kAggregateAliasList = core::make_name_list<[](auto add) {
  for (const Resource& r : kResources) {
    add("a", r.label);
    add("m", r.label);
    add("l", r.label);
    add(r.fault_alias);
  }
  add("anyF");
}>();
inline constexpr auto kAggregateAliases = kAggregateAliasList.views();
static_assert(kAggregateAliases.size() == kAggregateCount);

/// The four aggregates of each resource, in their select-list order.
enum class Figure { Average, Maximum, Limit, Faults };

/// One aggregate of the summary: a figure of one resource, or the fault total of all of them
/// (no resource; its figure is Faults).
struct Aggregate {
  const Resource* resource = &kResources[0];
  Figure figure = Figure::Average;
  bool operator==(const Aggregate&) const = default;
};
/// The fault count of all resources together.
inline constexpr Aggregate kFaultTotal{nullptr, Figure::Faults};
/// The sort key when none is given: the CPU average.
inline constexpr Aggregate kDefaultSortKey{};

/// The aggregate's alias in the select list.
constexpr std::string_view alias_of(Aggregate a) {
  if (a.resource == nullptr) return kAggregateAliases.back();
  return kAggregateAliases[static_cast<std::size_t>(a.resource - kResources.data()) * 4 +
                           static_cast<std::size_t>(a.figure)];
}

/// The columns a summary reads: id and every resource column, in the collector's order.
inline constexpr auto kSummaryColumnList = core::make_name_list<[](auto add) {
  add("id");
  detail::add_resource_columns(add);
}>();
inline constexpr std::string_view kSummaryColumns = kSummaryColumnList.joined();
/// The columns a history reads: as the summary's, with created in place of id.
inline constexpr auto kHistoryColumnList = core::make_name_list<[](auto add) {
  add("created");
  detail::add_resource_columns(add);
}>();
inline constexpr std::string_view kHistoryColumns = kHistoryColumnList.joined();

/// The total of all fault sums: "SUM(cpu_fault) + SUM(mep_fault) + ...".
inline constexpr auto kAnyFaultsSumList = core::make_name_list<[](auto add) {
  bool first = true;
  for (const Resource* r : resources_by(&Resource::column_rank)) {
    add(first ? "" : " + ", "SUM(", r->fault_column, ")");
    first = false;
  }
}>();
inline constexpr std::string_view kAnyFaultsSum = kAnyFaultsSumList.joined();

/// The resource a name selects, compared without regard to ASCII case; null when unknown.
constexpr const Resource* find_resource(std::string_view name) {
  for (const auto& r : kResources) {
    if (r.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == r.name[i];
    }
    if (same) return &r;
  }
  return nullptr;
}

}  // namespace tessaro::db
