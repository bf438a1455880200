// The units of a report's figures, as the records hold them: for people's labels and for writers
// that name units (metrics, charts).
#pragma once

#include <string_view>

#include "db/queries/resources.h"

namespace tessaro::report {

enum class Unit {
  Cores,                // CPU: the collector's percent of one core, divided by 100
  Bytes,                // memory (pages times 4096), MySQL reads and writes
  BytesPerSecond,       // I/O throughput
  OperationsPerSecond,  // I/O operations
  Count,                // entry processes, processes, faults
  Percent,              // MySQL CPU
};

/// The unit of a resource's usage and limit figures.
constexpr Unit unit_of(const db::Resource& r) {
  if (r.report_scale > 1) return Unit::Bytes;
  if (r.name == "cpu") return Unit::Cores;
  if (r.name == "io") return Unit::BytesPerSecond;
  if (r.name == "iops") return Unit::OperationsPerSecond;
  return Unit::Count;
}

/// The unit of a MySQL figure.
constexpr Unit unit_of(db::MysqlFigure f) { return f == db::MysqlFigure::Io ? Unit::Bytes : Unit::Percent; }

/// The unit as a table's group label names it; empty where the figures speak for themselves
/// (counts, I/O operations, whose name says per second, and sizes, which carry their IEC unit
/// in every cell).
constexpr std::string_view unit_label(Unit u) {
  switch (u) {
    case Unit::Cores: return "cores";
    case Unit::BytesPerSecond: return "B/s";
    case Unit::Percent: return "%";
    case Unit::OperationsPerSecond:
    case Unit::Bytes:
    case Unit::Count: break;
  }
  return "";
}

}  // namespace tessaro::report
