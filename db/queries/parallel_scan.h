// Range scans over several threads: the pieces of a report's scans, claimed one at a time by the
// calling thread and by helpers that each read through a read-only connection of their own to the
// same file into visitors of their own; and how many threads a report may use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/diag.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/row_scan.h"

namespace tessaro::db {

/// When helpers join the calling thread. A helper costs a thread, a connection, and accounts of
/// its own that it fills and the caller merges (for every account the window holds, since pieces
/// are cut by time): it gains only where much of the scanning is left.
struct HelperStart {
  /// The calling thread scans this long, and at least one piece, first: then its pace is known.
  std::chrono::microseconds after{1000};
  /// Then helpers start only if the pieces left would keep it busy at least this long more, at
  /// the pace of the pieces it has done.
  std::chrono::microseconds work_left{10000};
};

/// How a report's range scans are run.
struct ScanPlan {
  /// 1: one scan per range on the calling thread. More: the ranges cut into pieces, and up to
  /// threads - 1 helpers beside the calling thread.
  unsigned threads = 1;
  HelperStart helpers;
};

/// Pieces per thread: small enough that the last piece is a small part of a thread's work.
inline constexpr std::size_t kPiecesPerThread = 16;
/// The shortest piece of raw rows and of hourly rows, in seconds of `created`.
/// (A raw piece of one sampling minute holds every account present once: a 10-minute window of
/// many accounts still gives the helpers pieces to take.)
inline constexpr std::int64_t kShortestRawPiece = 60;
inline constexpr std::int64_t kShortestHourlyPiece = 3600;

/// The threads a report's scans may use: `configured` when it is set (never more than the
/// processors this process may run on), else (0) the program's choice for a server whose
/// processors mostly serve the accounts: half of the processors, at most 4, and no more than the
/// 1-minute load average leaves idle. At least 1.
unsigned scan_threads(std::uint32_t configured);

/// Runs `pieces` (unordered range scans): the calling thread on `db` into visitors[0], helper k
/// through a read-only connection of its own into visitors[k]. A helper that cannot open its
/// connection leaves its share to the others. The error is the reason of the earliest piece
/// that failed; the scans then stop soon.
InProcess<void> scan_pieces(SqliteBackend& db, std::span<const RangeScan> pieces, const std::string& server_id,
                            std::span<ScanVisitor* const> visitors, HelperStart helpers);

/// Runs read(threads) so that what it reads is one state of the file: the calling thread reads in
/// one read transaction of `db` (helpers begin theirs while it holds it), and a read with more
/// than one thread is done again on one when the helpers may have seen another state (a commit
/// into a WAL file meanwhile). `read` returns an InProcess value; a transaction that cannot begin
/// is a failed scan, or Locked when the file stayed locked for the whole lock wait.
template <class Read>
auto read_one_state(SqliteBackend& db, unsigned threads, Read read) -> decltype(read(threads)) {
  using Transaction = SqliteBackend::ReadTransaction;
  for (;;) {
    auto reading = Transaction::begin(db, Transaction::Wait::ByBusyTimeout);
    if (!reading) return std::unexpected(db.locked_out() ? Fallback::Locked : Fallback::FailedScan);
    auto result = read(threads);
    if (!reading->end() || !result || threads <= 1) return result;
    core::diag(core::DiagLevel::Info, "the file took a commit while several threads read it: read again on one");
    threads = 1;
  }
}

}  // namespace tessaro::db
