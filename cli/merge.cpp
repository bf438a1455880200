// Merging QEX rows and brell samples with hash indexes, linear in rows and samples.
#include "cli/merge.h"

#include <algorithm>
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

std::vector<MergedRow> merge_windows(const std::vector<db::UsageRecord>& qex,
                                     const std::vector<db::BrellFigures>& windows, MergeOrder order,
                                     db::MysqlFigure brell_key) {
  std::unordered_map<std::int64_t, const db::BrellFigures*> by_uid;
  by_uid.reserve(windows.size());
  for (const auto& w : windows) by_uid.emplace(w.key, &w);
  std::vector<MergedRow> out;
  out.reserve(qex.size() + windows.size());
  std::unordered_set<std::int64_t> seen;
  seen.reserve(qex.size() + windows.size());
  for (const auto& r : qex) {
    if (!seen.insert(r.id).second) continue;
    const auto it = by_uid.find(r.id);
    out.push_back(MergedRow{.qex = &r, .key = r.id, .mysql = it == by_uid.end() ? nullptr : it->second});
  }
  for (const auto& w : windows)  // in account order
    if (seen.insert(w.key).second) out.push_back(MergedRow{.key = w.key, .mysql = &w});
  if (order == MergeOrder::Brell) {
    const auto figure = [brell_key](const MergedRow& m) {
      return brell_key == db::MysqlFigure::Io ? m.mysql->mean_io() : m.mysql->mean_cpu();
    };
    const auto with = std::stable_partition(out.begin(), out.end(), [](const MergedRow& m) { return m.mysql; });
    std::sort(out.begin(), with, [&](const MergedRow& a, const MergedRow& b) {
      const double x = figure(a), y = figure(b);
      return x != y ? x > y : a.key < b.key;
    });
  }
  return out;
}

std::vector<MergedRow> merge_buckets(const std::vector<db::UsageRecord>& qex,
                                     const std::vector<db::BrellFigures>& buckets, const BoundsOf& bounds) {
  std::vector<MergedRow> out;
  out.reserve(qex.size() + buckets.size());
  auto q = qex.begin();
  auto b = buckets.begin();
  while (q != qex.end() || b != buckets.end()) {
    MergedRow m;
    if (b == buckets.end() || (q != qex.end() && q->from <= b->key)) {
      m.qex = &*q;
      m.key = q->from;
      ++q;
    } else {
      m.key = b->key;
    }
    if (b != buckets.end() && b->key == m.key) m.mysql = &*b++;
    const db::BucketBounds bb = bounds(m.key);
    m.from = bb.from;
    m.to = bb.to;
    out.push_back(m);
  }
  return out;
}

}  // namespace tessaro::cli
