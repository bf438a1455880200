// What each figure of a report measures, for the writers that name units: the table's group
// labels, the chart's panel titles and axes, the Prometheus metric names and help texts.
#pragma once

#include <array>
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
  std::string_view name;    // the report column ("cpu"); "mysql_cpu" and "mysql_io" for the MySQL figures
  std::string_view title;   // as a chart's panel names it
  std::string_view metric;  // the metric's stem, before "_limit" and the unit suffix
  Unit unit;
  std::string_view what;  // the figure in a help text
};

inline constexpr std::array<FigureUnit, 9> kFigureUnits{{
    {"cpu", "CPU", "cpu", Unit::Cores, "CPU usage"},
    {"ep", "Entry processes", "entry_processes", Unit::Count, "entry processes"},
    {"vmem", "Virtual memory", "virtual_memory", Unit::Bytes, "virtual memory"},
    {"pmem", "Physical memory", "physical_memory", Unit::Bytes, "physical memory"},
    {"nproc", "Processes", "processes", Unit::Count, "number of processes"},
    {"io", "I/O", "io", Unit::BytesPerSecond, "I/O throughput"},
    {"iops", "I/O operations", "io_operations", Unit::PerSecond, "I/O operations"},
    {"mysql_cpu", "MySQL CPU", "mysql_cpu", Unit::MysqlCpu, "MySQL CPU usage (brell)"},
    {"mysql_io", "MySQL I/O", "mysql_io", Unit::Bytes, "MySQL read and written volume (brell)"},
}};

constexpr const FigureUnit* find_figure_unit(std::string_view name) {
  for (const auto& u : kFigureUnits)
    if (u.name == name) return &u;
  return nullptr;
}

/// The unit of a resource's figures, or of the MySQL figure that a column carries.
constexpr const FigureUnit& figure_unit(const db::Resource& r) { return *find_figure_unit(r.name); }
constexpr const FigureUnit& figure_unit(db::MysqlFigure m) {
  return *find_figure_unit(m == db::MysqlFigure::Io ? "mysql_io" : "mysql_cpu");
}

// Names compared, not addresses: a sanitizer build cannot compare a global's address in a
// constant expression.
static_assert(
    [] {
      for (const auto& r : db::kResources) {
        bool found = false;
        for (const auto& u : kFigureUnits) found = found || u.name == r.name;
        if (!found) return false;
      }
      return true;
    }(),
    "every resource has its unit");

/// The suffix a metric name of the unit ends in, by Prometheus' conventions.
constexpr std::string_view metric_suffix(Unit u) {
  switch (u) {
    case Unit::Cores: return "_cores";
    case Unit::Bytes: return "_bytes";
    case Unit::BytesPerSecond: return "_bytes_per_second";
    case Unit::PerSecond: return "_per_second";
    case Unit::Count:
    case Unit::MysqlCpu: break;
  }
  return "";
}

/// The unit as a table's group label names it; empty where the figures speak for themselves
/// (counts, I/O operations, whose name says per second, and sizes, which carry their IEC unit
/// in every cell).
constexpr std::string_view unit_label(Unit u) {
  switch (u) {
    case Unit::Cores: return "cores";
    case Unit::BytesPerSecond: return "B/s";
    case Unit::MysqlCpu: return "%";
    case Unit::PerSecond:
    case Unit::Bytes:
    case Unit::Count: break;
  }
  return "";
}

/// Whether figures of the unit are sizes, shown in IEC units (KiB, MiB, ...).
constexpr bool is_size(Unit u) { return u == Unit::Bytes || u == Unit::BytesPerSecond; }

}  // namespace tessaro::report
