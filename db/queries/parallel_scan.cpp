// Pieces claimed from one counter, so threads that get less of the machine simply take fewer; the
// earliest failure wins, as it would have on one thread.
#include "db/queries/parallel_scan.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaro::db {
namespace {

constexpr unsigned kMostAutomaticThreads = 4;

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
    } catch (...) {
      fail(pieces_.size(), Fallback::FailedScan);  // nothing may leave a thread
    }
  }

  InProcess<void> result() const {
    if (failure_) return std::unexpected(failure_->second);
    return {};
  }

 private:
  void fail(std::size_t piece, Fallback why) {
    stop_.store(true, std::memory_order_relaxed);
    const std::scoped_lock lock(mutex_);
    if (!failure_ || piece < failure_->first) failure_ = {piece, why};
  }

  std::span<const RangeScan> pieces_;
  const std::string& server_id_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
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
    threads = std::min(threads, static_cast<unsigned>(std::max(idle, 0.0)));
  }
  return std::max(threads, 1u);
}

InProcess<void> scan_pieces(SqliteBackend& db, std::span<const RangeScan> pieces, const std::string& server_id,
                            std::span<ScanVisitor* const> visitors, HelperStart helpers) {
  Pieces work(pieces, server_id);
  {
    std::vector<std::jthread> helping;  // joined before the result is read
    const auto start = std::chrono::steady_clock::now();
    bool decided = visitors.size() <= 1;
    std::size_t done = 0;
    for (;;) {
      if (!decided && done > 0 && work.left() > 0) {
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= helpers.after) {
          decided = true;  // once: the pace of the first pieces is the best estimate there is
          const auto left = static_cast<std::int64_t>(work.left());
          const auto pieces_done = static_cast<std::int64_t>(done);
          if (spent * left >= helpers.work_left * pieces_done) {
            for (std::size_t k = 1; k < visitors.size(); ++k) {
              try {
                helping.emplace_back([&work, &db, visitor = visitors[k]] { work.help(db, *visitor); });
              } catch (const std::system_error&) {
                break;  // no thread to be had: the others do the work
              }
            }
          }
        }
      }
      const auto i = work.claim();
      if (!i) break;
      work.scan(db, *i, *visitors[0]);
      ++done;
    }
  }
  return work.result();
}

}  // namespace tessaro::db
