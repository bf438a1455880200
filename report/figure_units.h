// What each figure of a report measures, for the writers that name units: the table's group
// labels, the chart's panel titles and axes, the Prometheus metric names and help texts.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "db/queries/resources.h"

namespace tessaro::report {

enum class Unit {
  Cores,           // CPU: the collector's percent of one core divided by 100
  Count,           // entry processes, processes
  Bytes,           // memory, MySQL I/O volume
  BytesPerSecond,  // I/O throughput
  PerSecond,       // I/O operations
  MysqlCpu,        // brell's own CPU unit, a percentage
};

struct FigureUnit {
  std::string_view name;    // the report column ("cpu"), or the MySQL figure's name
  std::string_view title;   // as a chart's panel names it
  std::string_view metric;  // the metric's stem, before "_limit" and the unit suffix
  Unit unit;
  std::string_view what;  // the figure in a help text
};

/// The resources in their table's order, then the MySQL CPU and I/O figures.
inline constexpr std::array<FigureUnit, db::kResources.size() + 2> kFigureUnits{{
    {db::kResources[0].name, "CPU", "cpu", Unit::Cores, "CPU usage"},
    {db::kResources[1].name, "Entry processes", "entry_processes", Unit::Count, "entry processes"},
    {db::kResources[2].name, "Virtual memory", "virtual_memory", Unit::Bytes, "virtual memory"},
    {db::kResources[3].name, "Physical memory", "physical_memory", Unit::Bytes, "physical memory"},
    {db::kResources[4].name, "Processes", "processes", Unit::Count, "number of processes"},
    {db::kResources[5].name, "I/O", "io", Unit::BytesPerSecond, "I/O throughput"},
    {db::kResources[6].name, "I/O operations", "io_operations", Unit::PerSecond, "I/O operations"},
    {db::mysql_figure_name(db::MysqlFigure::Cpu), "MySQL CPU", db::mysql_figure_name(db::MysqlFigure::Cpu),
     Unit::MysqlCpu, "MySQL CPU usage (brell)"},
    {db::mysql_figure_name(db::MysqlFigure::Io), "MySQL I/O", db::mysql_figure_name(db::MysqlFigure::Io), Unit::Bytes,
     "MySQL read and written volume (brell)"},
}};

// The rows above follow the resources' order by position: a reordered resource table must
// reorder them too.
static_assert(db::kResources.size() == 7 && db::kResources[0].name == "cpu" && db::kResources[1].name == "ep" &&
                  db::kResources[2].name == "vmem" && db::kResources[3].name == "pmem" &&
                  db::kResources[4].name == "nproc" && db::kResources[5].name == "io" &&
                  db::kResources[6].name == "iops",
              "kFigureUnits lists the resources in db::kResources' order");

/// usage / limit in percent, never capped; nothing when the limit is 0 (unlimited) or either
/// figure is not finite.
inline std::optional<double> share_percent(double usage, double limit) {
  if (limit == 0 || !std::isfinite(usage) || !std::isfinite(limit)) return std::nullopt;
  const double p = usage / limit * 100;
  if (!std::isfinite(p)) return std::nullopt;
  return p;
}

/// The unit of a resource's figures, or of the MySQL figure that a column carries.
inline const FigureUnit& figure_unit(const db::Resource& r) {
  return kFigureUnits[static_cast<std::size_t>(&r - db::kResources.data())];
}
constexpr const FigureUnit& figure_unit(db::MysqlFigure m) {
  return kFigureUnits[db::kResources.size() + (m == db::MysqlFigure::Io ? 1 : 0)];
}

/// The figure a name names (a resource's or a MySQL figure's), for callers that start from a
/// name; null when none.
constexpr const FigureUnit* find_figure_unit(std::string_view name) {
  for (const auto& u : kFigureUnits)
    if (u.name == name) return &u;
  return nullptr;
}

/// The suffix a metric name of the unit ends in, by Prometheus' conventions.
constexpr std::string_view metric_suffix(Unit u) {
  switch (u) {
    case Unit::Cores: return "_cores";
    case Unit::Bytes: return "_bytes";
    case Unit::BytesPerSecond: return "_bytes_per_second";
    case Unit::PerSecond: return "_per_second";
    case Unit::MysqlCpu: return "_percent";
    case Unit::Count: break;
  }
  return "";
}

/// The unit as a table's group label names it; empty where the figures speak for themselves
/// (counts, I/O operations, whose name says per second, and sizes and rates, which carry their
/// IEC unit in every cell).
constexpr std::string_view unit_label(Unit u) {
  switch (u) {
    case Unit::Cores: return "cores";
    case Unit::MysqlCpu: return "%";
    case Unit::PerSecond:
    case Unit::Bytes:
    case Unit::BytesPerSecond:
    case Unit::Count: break;
  }
  return "";
}

/// Whether figures of the unit are sizes, shown in IEC units (KiB, MiB, ...).
constexpr bool is_size(Unit u) { return u == Unit::Bytes || u == Unit::BytesPerSecond; }

}  // namespace tessaro::report
