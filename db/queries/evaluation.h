// How a report is computed: in-process from range scans on SQLite, or by the report statements;
// the one place that chooses between the two, and the named reasons for leaving a report to the
// statements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tessaro::db {

class StatsDb;
class SqliteBackend;

/// How reports on SQLite are computed: in-process from range scans (what the program does), or
/// by the report statements in the engine (for tools and tests that hold the two side by side).
enum class SqliteEvaluation { InProcess, Statements };

/// How the drivers compute a report. MySQL and PostgreSQL always run the statements.
struct Evaluation {
  SqliteEvaluation sqlite = SqliteEvaluation::InProcess;
  /// The threads an in-process summary's scans may use: 1 one, 0 the program's choice
  /// (scan_threads in parallel_scan.h).
  std::uint32_t threads = 1;
};

/// Why a report is computed by the report statements instead of in-process. The in-process
/// figures must be the statements' to the last bit, so anything they could not match exactly
/// sends the whole report to the statements, whose answer (figures or error) is then the answer.
enum class Fallback : std::uint8_t {
  NotSqlite,            // a MySQL or PostgreSQL server aggregates itself
  StatementsChosen,     // the caller asked for the statements
  NotAnInteger,         // a value the report aggregates is NULL, REAL, TEXT or a BLOB
  ProductOverflow,      // a usage times its hourly weight leaves 64 bits
  SumOverflow,          // a sum could leave 64 bits in the engine's order of additions
  BucketWidthBelowOne,  // the history's bucket width is below 1
  OutOfOrder,           // an ordered scan's times did not ascend
  UnreadableThreshold,  // a filter threshold is no number the engine reads
  TextTooLarge,         // brell samples whose text could pass a result's size limit
  FailedScan,           // a range statement failed (the statements then report the failure)
  Locked,               // the file stayed locked for the whole lock wait: no statement runs after it
};

/// A sentence for diagnostics: what made the report leave the in-process path.
std::string_view fallback_text(Fallback why);

/// A report's result computed in-process, or why the statements must compute it.
template <class T>
using InProcess = std::expected<T, Fallback>;

/// The SQLite connection on which to compute a report in-process, or why the statements must
/// compute it (the database is not an SQLite file, or the statements were asked for).
InProcess<SqliteBackend*> in_process_connection(StatsDb& db, const Evaluation& how);

/// After an in-process reading failed: the report's failure when it found the file locked for the
/// whole lock wait, since the statements would wait as long again; nothing otherwise.
std::optional<core::StatsError> lock_wait_failure(StatsDb& db);

/// Records in the diagnostic log how `what` was computed: in-process when `why` is empty,
/// otherwise by the report statements and why. A diagnostic run prints these records.
void note_evaluation(std::string_view what, std::optional<Fallback> why);
template <class T>
void note_evaluation(std::string_view what, const InProcess<T>& result) {
  note_evaluation(what, result ? std::nullopt : std::optional<Fallback>(result.error()));
}

}  // namespace tessaro::db
