// The JSON document: the contract with the control panels, byte for byte. Its top-level keys in
// their fixed order, records as objects whose keys are in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/brell_status.h"
#include "report/json/json_writer.h"
#include "report/fleet.h"
#include "report/report.h"

namespace tessaro::report {

/// The document of a report, without the final line feed, written once into one buffer.
std::string json_document(const Report& report);

/// The document of a fleet report, without the final line feed.
std::string fleet_document(const FleetReport& report);

/// A document without record lists: an error or a denial.
std::string plain_document(std::string_view result, std::int64_t timestamp, const plugins::BrellStatus& brell);

/// Writes one record as the document has it (exposed for tests and the fuzz targets).
class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(const ColumnSet& columns);
  void write(JsonWriter& w, const Record& r) const;
  /// A generous estimate of one written record's size.
  std::size_t record_size_hint() const;

 private:
  enum class FigureMap { Usage, Limits };
  void write_faults(JsonWriter& w, const Record& r) const;
  static void write_streak(JsonWriter& w, const Record& r);
  void write_figure_map(JsonWriter& w, FigureMap map, const Record& r) const;

  const ColumnSet& columns_;
  std::vector<JsonKey> keys_;  // the columns' names as written, escaped once
};

}  // namespace tessaro::report
