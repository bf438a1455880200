// Range scans over several threads: the pieces of a report's scans, claimed one at a time by the
// calling thread and by helpers that each read through a read-only connection of their own to the
// same file into visitors of their own; and how many threads a report may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/diag.h"
#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/row_scan.h"

namespace tessaro::db {

/// Rows that are worth a thread of its own: below this many per thread, a helper's connection,
/// its own copy of every account and their merge cost about what its share of the scan saves.
inline constexpr std::uint64_t kRowsPerThread = 25000;
/// What the helpers' own accounts may take together: every helper meets every account (the
/// pieces are cut by time), so with many accounts the memory, not the processors, sets how many
/// help.
inline constexpr std::size_t kHelperMemory = std::size_t{96} << 20;

/// How a report's range scans are run.
struct ScanPlan {
  /// 1: one scan per range on the calling thread. More: at most this many threads, as the rows
  /// and the memory allow.
  unsigned threads = 1;
  /// The rows each thread must have at least (0: any).
  std::uint64_t rows_per_thread = kRowsPerThread;
  /// The bytes the helpers' accounts may take together.
  std::size_t helper_memory = kHelperMemory;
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

/// The threads `rows` are worth under the plan: one per plan.rows_per_thread, at most
/// plan.threads, at least 1.
unsigned threads_for_rows(std::uint64_t rows, const ScanPlan& plan);

/// The helpers whose own accounts fit in `memory` when each holds `accounts` of `bytes` each (at
/// most `wanted`).
std::size_t helpers_within(std::size_t memory, std::size_t accounts, std::size_t bytes, std::size_t wanted);

/// The scans cut into about `pieces` pieces of about equal rows (`rows`: each scan's estimate),
/// each scan into at least one, in the scans' order.
std::vector<RangeScan> cut_by_rows(std::span<const RangeScan> scans, std::span<const std::uint64_t> rows,
                                   const ScanShape& shape, std::size_t pieces);

/// Runs `pieces` (unordered range scans): the calling thread on `db` into visitors[0]; after each
/// of its pieces, until it has an answer, `helpers()` says how many helpers join (nothing: ask
/// again after the next piece), helper k reading through a read-only connection of its own into
/// visitors[k]. A helper that cannot open its connection leaves its share to the others. The
/// result is the number of helpers started; the error is the reason of the earliest piece that
/// failed (the scans then stop soon). Memory that a helper cannot have is std::bad_alloc here.
using HelperRule = std::function<std::optional<std::size_t>()>;
InProcess<std::size_t> scan_pieces(SqliteBackend& db, std::span<const RangeScan> pieces, const std::string& server_id,
                                   std::span<ScanVisitor* const> visitors, const HelperRule& helpers);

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
