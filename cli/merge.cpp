// Merging QEX rows and brell samples with hash indexes, linear in rows and samples.
#include "cli/merge.h"

#include <unordered_map>
#include <unordered_set>

namespace tessaro::cli {

std::vector<MergedRow> merge_rows(const std::vector<db::UsageRecord>& qex, const std::vector<db::BrellSample>& brell,
                                  MatchBy by, MergeOrder order) {
  const bool history = by == MatchBy::BucketStart;
  const auto qkey = [history](const db::UsageRecord& r) { return history ? r.from : r.id; };
  const auto bkey = [history](const db::BrellSample& s) { return history ? s.ts : s.uid; };
  std::vector<MergedRow> out;
  out.reserve(qex.size() + brell.size());
  std::unordered_set<std::int64_t> seen;
  seen.reserve(qex.size() + brell.size());

  const auto emit = [&out](const db::UsageRecord* q, const db::BrellSample* b, std::int64_t key) {
    out.push_back(MergedRow{q, b, key});
  };

  if (order == MergeOrder::Qex) {
    std::unordered_map<std::int64_t, const db::BrellSample*> latest;  // later samples win
    latest.reserve(brell.size());
    for (const auto& s : brell) latest[bkey(s)] = &s;
    for (const auto& r : qex) {
      const std::int64_t k = qkey(r);
      if (!seen.insert(k).second) continue;
      const auto it = latest.find(k);
      emit(&r, it == latest.end() ? nullptr : it->second, k);
    }
    for (const auto& s : brell)
      if (seen.insert(bkey(s)).second) emit(nullptr, &s, bkey(s));
  } else {
    std::unordered_map<std::int64_t, const db::UsageRecord*> rows;
    rows.reserve(qex.size());
    for (const auto& r : qex) rows[qkey(r)] = &r;
    for (const auto& s : brell) {
      const std::int64_t k = bkey(s);
      if (!seen.insert(k).second) continue;
      const auto it = rows.find(k);
      emit(it == rows.end() ? nullptr : it->second, &s, k);
    }
    for (const auto& r : qex)
      if (seen.insert(qkey(r)).second) emit(&r, nullptr, qkey(r));
  }
  return out;
}

}  // namespace tessaro::cli
