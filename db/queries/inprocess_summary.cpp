// In-process summary: one pass over the window's rows (raw rows outside the hourly span, hourly
// rows inside it), one accumulator per account, then the statement's HAVING, ORDER BY (equal keys
// by ascending id) and LIMIT over the finished figures.
#include "db/queries/inprocess_summary.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/text.h"
#include "db/queries/group_figures.h"
#include "db/queries/having.h"
#include "db/queries/parallel_scan.h"
#include "db/queries/row_scan.h"
#include "db/queries/usage.h"

namespace tessaro::db {
namespace {

// Open addressing from account id to its position in the accounts' list; one probe per row in
// the common case, no allocation per account.
class AccountIndex {
 public:
  /// The position of id, or `next` (then recorded) for an id not seen before.
  std::size_t find_or_add(std::int64_t id, std::size_t next) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = slot(id, slots_.size());
    while (slots_[i].used && slots_[i].id != id) i = (i + 1) & (slots_.size() - 1);
    if (!slots_[i].used) {
      slots_[i] = Slot{id, next, true};
      ++count_;
    }
    return slots_[i].position;
  }

 private:
  struct Slot {
    std::int64_t id = 0;
    std::size_t position = 0;
    bool used = false;
  };
  // Fibonacci hashing: the top bits of the product spread consecutive ids (the usual uids)
  // evenly; lower bits of it would cluster them.
  static std::size_t slot(std::int64_t id, std::size_t size) {
    const int bits = std::countr_zero(size);
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(1024, 2 * slots_.size())));
    for (const Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = slot(s.id, slots_.size());
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// One account: its rows' accumulator until every row is in, then its finished figures in the
// same place (a second list of figures would be more fresh memory to touch than the work itself).
struct AccountRows {
  std::int64_t id = 0;
  std::variant<GroupAccumulator, GroupFigures> state;
  const GroupFigures& figures() const { return *std::get_if<GroupFigures>(&state); }
};

// Capacity reserved for the accounts up front: untouched capacity costs no memory, and a list
// that never moves costs no page faults for copies (a report rarely has more accounts).
constexpr std::size_t kReservedAccounts = 1 << 16;

// Accounts by id, in order of their first row.
class SummaryRows final : public ScanVisitor {
 public:
  SummaryRows() { accounts.reserve(kReservedAccounts); }
  std::vector<AccountRows> accounts;

  bool row(const SqliteRow& r) override {
    // id, [time,] the resource values
    std::array<std::int64_t, 2 + kRowValues> v;
    const std::size_t lead = hourly ? 2 : 1;
    if (!r.integers(0, std::span(v.data(), 1))) return fall_back(Fallback::NotAnInteger);
    if (v[0] == 0) return true;  // instant rows are never an account
    if (!r.integers(1, std::span(v.data() + 1, lead - 1 + kRowValues))) return fall_back(Fallback::NotAnInteger);
    const std::int64_t weight = hourly ? v[1] : 1;
    const std::size_t at = index_.find_or_add(v[0], accounts.size());
    if (at == accounts.size()) accounts.push_back(AccountRows{v[0], {}});
    const std::span<const std::int64_t, kRowValues> values(v.data() + lead, kRowValues);
    return std::get_if<GroupAccumulator>(&accounts[at].state)->add(values, weight, true) ||
           fall_back(Fallback::ProductOverflow);
  }

  /// Takes in the accounts another thread read from other rows of the same window.
  void merge(SummaryRows& other) {
    for (AccountRows& a : other.accounts) {
      const std::size_t at = index_.find_or_add(a.id, accounts.size());
      if (at == accounts.size()) {
        accounts.push_back(std::move(a));
      } else {
        std::get_if<GroupAccumulator>(&accounts[at].state)->merge(*std::get_if<GroupAccumulator>(&a.state));
      }
    }
  }

 private:
  AccountIndex index_;
};

// ORDER BY <key> DESC, id ASC: averages compare as doubles, the other figures as integers.
void sort_accounts(std::vector<const AccountRows*>& accounts, Aggregate key) {
  const Resource* resource = key.resource;
  const auto r = static_cast<std::size_t>(resource ? resource - kResources.data() : 0);
  auto integer_key = [&](const GroupFigures& g) -> std::int64_t {
    if (resource == nullptr) return g.any_faults;
    return key.figure == Figure::Maximum ? g.maximum[r] : key.figure == Figure::Limit ? g.limit[r] : g.faults[r];
  };
  auto before = [&](const AccountRows* a, const AccountRows* b) {
    const GroupFigures& fa = a->figures();
    const GroupFigures& fb = b->figures();
    if (resource != nullptr && key.figure == Figure::Average) {
      if (fa.average[r] != fb.average[r]) return fa.average[r] > fb.average[r];
    } else if (const auto ka = integer_key(fa), kb = integer_key(fb); ka != kb) {
      return ka > kb;
    }
    return a->id < b->id;
  };
  std::sort(accounts.begin(), accounts.end(), before);
}

// The window's rows into `rows`: each range in one scan on one thread, or cut into pieces that
// the plan's threads share, each thread's accounts merged into `rows` at the end.
InProcess<void> read_rows(SqliteBackend& db, const QueryParams& params, const std::vector<RangeScan>& scans,
                          const ScanShape& shape, const ScanPlan& plan, SummaryRows& rows) {
  if (plan.threads <= 1) {
    for (const RangeScan& scan : scans)
      if (auto ran = run_scan(db, scan, false, params.server_id, rows); !ran) return ran;
    return {};
  }
  std::vector<RangeScan> pieces;
  for (const RangeScan& scan : scans) {
    auto cut = split_scan(scan, shape, kPiecesPerThread * plan.threads,
                          scan.hourly ? kShortestHourlyPiece : kShortestRawPiece);
    std::move(cut.begin(), cut.end(), std::back_inserter(pieces));
  }
  std::vector<SummaryRows> helpers(plan.threads - 1);
  std::vector<ScanVisitor*> visitors{&rows};
  for (SummaryRows& h : helpers) visitors.push_back(&h);
  if (auto ran = scan_pieces(db, pieces, params.server_id, visitors, plan.helpers); !ran) return ran;
  for (SummaryRows& h : helpers) rows.merge(h);
  return {};
}

}  // namespace

InProcess<std::vector<UsageRecord>> summary_in_process(SqliteBackend& db, const QueryParams& params,
                                                       const std::optional<AggregatedRange>& range,
                                                       const ScanPlan& plan) {
  const std::string columns = resource_columns();
  std::string filter;
  append_id_filter(filter, "id", params.ids);
  const ScanShape shape{"id", true, columns, filter, false};
  SummaryRows rows;
  if (auto read = read_rows(db, params, range_scans(params, range, shape), shape, plan, rows); !read)
    return std::unexpected(read.error());
  const auto instants = scan_instant_count(db, params);
  if (!instants) return std::unexpected(instants.error());

  // Every account's figures first: the engine finishes every group, and one overflow fails it all.
  for (AccountRows& a : rows.accounts) {
    auto figures = std::get_if<GroupAccumulator>(&a.state)->finish(*instants);
    if (!figures) return std::unexpected(figures.error());
    a.state = *figures;
  }
  const auto having = Having::make(db, params);
  if (!having) return std::unexpected(having.error());
  std::vector<const AccountRows*> kept;
  kept.reserve(rows.accounts.size());
  for (const AccountRows& a : rows.accounts)
    if (having->empty() || having->keeps(a.figures())) kept.push_back(&a);
  sort_accounts(kept, params.order_by);
  if (params.limit > 0 && kept.size() > params.limit) kept.resize(params.limit);

  std::vector<UsageRecord> records;
  records.reserve(kept.size());
  for (const AccountRows* a : kept) records.push_back(make_usage_record(a->id, params, a->figures().as_read()));
  return records;
}

}  // namespace tessaro::db
