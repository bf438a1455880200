// In-process summary: one pass over the window's rows (raw rows outside the hourly span, hourly
// rows inside it), one accumulator per account, then the statement's HAVING, ORDER BY (equal keys
// by ascending id) and LIMIT over the finished figures.
#include "db/queries/inprocess_summary.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/text.h"
#include "db/queries/account_table.h"
#include "db/queries/fault_times.h"
#include "db/queries/group_figures.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/row_scan.h"
#include "db/queries/summary_selection.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

// Accounts by id, in order of their first row.
class SummaryRows final : public ScanVisitor {
 public:
  /// `fault_values`: where the faults whose times are gathered stand among a row's values (the
  /// rows then select `created` after them); empty: no times.
  explicit SummaryRows(std::vector<std::size_t> fault_values = {}) : fault_values_(std::move(fault_values)) {}
  AccountTable accounts;
  std::unordered_map<std::int64_t, FaultTimes> fault_times;
  bool times_read = true;  // every faulting row's `created` was an integer

  bool row(const SqliteRow& r) override {
    // id, [time,] the resource values[, created]
    std::array<std::int64_t, 2 + kRowValues> v;
    const std::size_t lead = hourly ? 2 : 1;
    if (!r.integers(0, std::span(v.data(), 1))) return fall_back(Fallback::NotAnInteger);
    if (v[0] == 0) return true;  // instant rows are never an account
    if (!r.integers(1, std::span(v.data() + 1, lead - 1 + kRowValues))) return fall_back(Fallback::NotAnInteger);
    const std::int64_t weight = hourly ? v[1] : 1;
    const std::span<const std::int64_t, kRowValues> values(v.data() + lead, kRowValues);
    if (!fault_values_.empty()) note_faults(r, v[0], values, static_cast<int>(lead + kRowValues));
    return accounts.add(v[0], values, weight) || fall_back(Fallback::ProductOverflow);
  }

  const std::vector<std::size_t>& fault_values() const { return fault_values_; }

  void merge(const SummaryRows& other) {
    accounts.merge(other.accounts);
    times_read = times_read && other.times_read;
    for (const auto& [id, t] : other.fault_times) widen(id, t.first, t.last);
  }

 private:
  // Only a row with a fault reads its time: a raw row as stamped, an hourly row as its hour.
  void note_faults(const SqliteRow& r, std::int64_t id, std::span<const std::int64_t, kRowValues> values,
                   int created_column) {
    if (std::none_of(fault_values_.begin(), fault_values_.end(), [&](std::size_t i) { return values[i] > 0; })) return;
    std::int64_t created = 0;
    if (!r.integers(created_column, std::span(&created, 1))) {
      times_read = false;
      return;
    }
    widen(id, hourly ? hour_start(created) : created, created);
  }

  void widen(std::int64_t id, std::int64_t first, std::int64_t last) {
    const auto [it, added] = fault_times.try_emplace(id, FaultTimes{first, last});
    if (added) return;
    it->second.first = std::min(it->second.first, first);
    it->second.last = std::max(it->second.last, last);
  }

  std::vector<std::size_t> fault_values_;
};

// Where the faults of the resources asked for stand among a scanned row's values: usage, limit
// and fault of each resource in kResources order.
std::vector<std::size_t> fault_values_of(const GatheredFaultTimes* gathered) {
  std::vector<std::size_t> out;
  if (gathered == nullptr) return out;
  for (const Resource* r : gathered->resources) out.push_back(3 * static_cast<std::size_t>(r - kResources.data()) + 2);
  return out;
}

void note_threads(std::size_t threads, std::uint64_t rows, std::string_view why) {
  core::diag(core::DiagLevel::Info, fmt::format("history_show: summary read by {} thread{} (about {} rows, {})",
                                                threads, threads == 1 ? "" : "s", rows, why));
}

// The window's rows into `rows`: each range in one scan on the calling thread, or, when the rows
// are worth more threads, cut into pieces of about equal rows that the threads share, each
// helper's accounts merged into `rows` at the end.
InProcess<void> read_rows(SqliteBackend& db, const QueryParams& params, const std::vector<RangeScan>& scans,
                          const ScanShape& shape, const ScanPlan& plan, SummaryRows& rows) {
  auto on_one_thread = [&]() -> InProcess<void> {
    for (const RangeScan& scan : scans)
      if (auto ran = run_scan(db, scan, false, params.server_id, rows); !ran) return ran;
    return {};
  };
  if (plan.threads <= 1) return on_one_thread();
  std::vector<std::uint64_t> estimates;
  std::uint64_t total = 0;
  for (const RangeScan& scan : scans) {
    const auto estimate = estimate_rows(db, scan, params.server_id);
    if (!estimate) return std::unexpected(estimate.error());
    estimates.push_back(*estimate);
    total += *estimate;
  }
  const unsigned threads = threads_for_rows(total, plan);
  if (threads <= 1) {
    note_threads(1, total, "rows worth no helper");
    return on_one_thread();
  }
  const auto pieces = cut_by_rows(scans, estimates, shape, kPiecesPerThread * threads);
  std::vector<SummaryRows> helpers;
  for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(rows.fault_values());
  std::vector<ScanVisitor*> visitors{&rows};
  for (SummaryRows& h : helpers) visitors.push_back(&h);
  // Once the caller's pieces held rows (a sampling instant at least) its accounts are about all
  // there are, and every helper will hold as many.
  auto joining = [&]() -> std::optional<std::size_t> {
    const std::size_t accounts = rows.accounts.size();
    if (accounts == 0) return std::nullopt;
    const std::size_t n = helpers_within(plan.helper_memory, accounts, AccountTable::kBytesPerAccount, helpers.size());
    for (std::size_t k = 0; k < n; ++k) helpers[k].accounts.reserve(accounts);
    return n;
  };
  const auto ran = scan_pieces(db, pieces, params.server_id, visitors, joining);
  if (!ran) return std::unexpected(ran.error());
  for (const SummaryRows& h : helpers) rows.merge(h);
  note_threads(*ran + 1, total, fmt::format("{} accounts", rows.accounts.size()));
  return {};
}

}  // namespace

InProcess<std::vector<UsageRecord>> summary_in_process(SqliteBackend& db, const QueryParams& params,
                                                       const std::optional<AggregatedRange>& range,
                                                       const ScanPlan& plan) {
  GatheredFaultTimes* gathered = params.fault_times;
  if (gathered != nullptr) {
    gathered->found.clear();
    gathered->complete = false;
  }
  SummaryRows rows(fault_values_of(gathered));
  const std::string columns = resource_columns() + (rows.fault_values().empty() ? "" : ", created");
  std::string filter;
  append_id_filter(filter, "id", params.ids);
  const ScanShape shape{"id", true, columns, filter, false};
  if (auto read = read_rows(db, params, range_scans(params, range, shape), shape, plan, rows); !read)
    return std::unexpected(read.error());
  const auto instants = scan_instant_count(db, params);
  if (!instants) return std::unexpected(instants.error());

  // Every account's figures first: the engine finishes every group, and one overflow fails it all.
  AccountTable& accounts = rows.accounts;
  if (auto finished = accounts.finish(*instants); !finished) return std::unexpected(finished.error());
  if (gathered != nullptr && rows.times_read) {
    for (auto& [id, t] : rows.fault_times)
      t.first = std::max(t.first, params.from);  // an hour no earlier than the window
    gathered->found = std::move(rows.fault_times);
    gathered->complete = true;
  }
  return summary_records(
      db, params, accounts.size(), [&](std::size_t slot) { return accounts.id(slot); },
      [&](std::size_t slot) -> const GroupFigures& { return accounts.figures(slot); });
}

}  // namespace tessaro::db
