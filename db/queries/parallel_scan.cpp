// Pieces claimed from one counter, so threads that get less of the machine simply take fewer; the
// earliest failure wins, as it would have on one thread.
#include "db/queries/parallel_scan.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaro::db {
namespace {

constexpr unsigned kMostAutomaticThreads = 4;

// Counts the processors in this process's affinity mask, not those of the machine; if the mask
// cannot be read, the answer is 1, which rules out helpers.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

class Pieces {
 public:
  Pieces(std::span<const RangeScan> pieces, const std::string& server_id) : pieces_(pieces), server_id_(server_id) {}

  std::optional<std::size_t> claim() {
    if (stop_.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return i < pieces_.size() ? std::optional(i) : std::nullopt;
  }
  std::size_t left() const {
    const std::size_t next = next_.load(std::memory_order_relaxed);
    return next < pieces_.size() ? pieces_.size() - next : 0;
  }

  void scan(SqliteBackend& db, std::size_t i, ScanVisitor& visitor) {
    if (auto ran = run_scan(db, pieces_[i], false, server_id_, visitor); !ran) fail(i, ran.error());
  }

  // A helper: its own connection and read transaction, then pieces until none is left. Where a
  // commit waits for the readers to go, it does not wait (the caller, who holds its read, would
  // keep that commit waiting): it leaves its share to the others.
  void help(const SqliteBackend& db, ScanVisitor& visitor) {
    try {
      auto reader = db.open_reader();
      if (!reader) return;
      auto reading = SqliteBackend::ReadTransaction::begin(**reader, SqliteBackend::ReadTransaction::Wait::Never);
      if (!reading) return;
      while (auto i = claim()) scan(**reader, *i, visitor);
      (void)reading->end();
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true);  // nothing may leave a thread: the caller throws it again
      fail(pieces_.size(), Fallback::FailedScan);
    } catch (...) { fail(pieces_.size(), Fallback::FailedScan); }
  }
  bool out_of_memory() const { return out_of_memory_.load(); }

  // Reads without the lock, so call it only after the helpers are joined.
  InProcess<void> result() const {
    if (failure_) return std::unexpected(failure_->second);
    return {};
  }

 private:
  void fail(std::size_t piece, Fallback why) {
    stop_.store(true, std::memory_order_relaxed);
    const std::scoped_lock lock(mutex_);
    // Pieces are claimed in ascending order and a claimed one is still scanned after the stop. If
    // piece 5 fails first and piece 3 later, 3 replaces it.
    if (!failure_ || piece < failure_->first) failure_ = {piece, why};
  }

  std::span<const RangeScan> pieces_;
  const std::string& server_id_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> out_of_memory_{false};
  std::mutex mutex_;
  std::optional<std::pair<std::size_t, Fallback>> failure_;
};

}  // namespace

unsigned scan_threads(std::uint32_t configured) {
  const unsigned processors = usable_processors();
  if (configured > 0) return std::min<unsigned>(configured, processors);
  unsigned threads = std::min(processors / 2, kMostAutomaticThreads);
  double load = 0;
  if (::getloadavg(&load, 1) == 1) {
    const double idle = static_cast<double>(processors) - std::ceil(load);
    // With 8 processors and a load of 5.2, idle is 8 - 6 = 2, which lowers 4 threads to 2. A
    // negative idle is raised to 0 before the cast, as converting it to unsigned would be
    // undefined.
    threads = std::min(threads, static_cast<unsigned>(std::max(idle, 0.0)));
  }
  return std::max(threads, 1u);
}

unsigned threads_for_rows(std::uint64_t rows, const ScanPlan& plan) {
  const std::uint64_t worth = plan.rows_per_thread == 0 ? plan.threads : rows / plan.rows_per_thread;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(worth, 1, std::max(plan.threads, 1u)));
}

std::size_t helpers_within(std::size_t memory, std::size_t accounts, std::size_t bytes, std::size_t wanted) {
  const std::size_t each = std::max<std::size_t>(accounts, 1) * std::max<std::size_t>(bytes, 1);
  return std::min(wanted, memory / each);
}

std::vector<RangeScan> cut_by_rows(std::span<const RangeScan> scans, std::span<const std::uint64_t> rows,
                                   const ScanShape& shape, std::size_t pieces) {
  long double total = 0;
  for (const std::uint64_t r : rows) total += static_cast<long double>(r);
  std::vector<RangeScan> out;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const long double share = total > 0 ? static_cast<long double>(rows[i]) / total : 1.0L / scans.size();
    const auto count = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(share * pieces)));
    auto cut = split_scan(scans[i], shape, count, scans[i].hourly ? kShortestHourlyPiece : kShortestRawPiece);
    std::move(cut.begin(), cut.end(), std::back_inserter(out));
  }
  return out;
}

InProcess<std::size_t> scan_pieces(SqliteBackend& db, std::span<const RangeScan> pieces, const std::string& server_id,
                                   std::span<ScanVisitor* const> visitors, const HelperRule& helpers) {
  Pieces work(pieces, server_id);
  std::size_t started = 0;
  {
    std::vector<std::jthread> helping;  // joined before the result is read
    bool decided = visitors.size() <= 1;
    for (;;) {
      const auto i = work.claim();
      if (!i) break;
      work.scan(db, *i, *visitors[0]);
      if (decided || work.left() == 0) continue;
      const auto count = helpers();
      if (!count) continue;
      decided = true;  // once: the caller now knows what a helper would hold
      for (std::size_t k = 1; k <= std::min(*count, visitors.size() - 1); ++k) {
        try {
          helping.emplace_back([&work, &db, visitor = visitors[k]] { work.help(db, *visitor); });
          ++started;
        } catch (const std::system_error&) {
          break;  // no thread to be had: the others do the work
        }
      }
    }
  }
  if (work.out_of_memory()) throw std::bad_alloc();
  if (auto result = work.result(); !result) return std::unexpected(result.error());
  return started;
}

}  // namespace tessaro::db
