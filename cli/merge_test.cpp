// Tests of matching QEX rows with brell samples.
#include "cli/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessaro::cli {
namespace {

db::UsageRecord qex_row(std::int64_t id, double acpu = 0) {
  db::UsageRecord r;
  r.id = id;
  r.from = id;  // history tests key by from
  r.aCPU = acpu;
  return r;
}

db::BrellSample sample(std::int64_t uid, std::int64_t ts, double cpu = 0) {
  db::BrellSample s;
  s.uid = uid;
  s.ts = ts;
  s.sum_cpu = cpu;
  return s;
}

std::vector<std::pair<std::int64_t, std::string>> shape(const std::vector<MergedRow>& rows) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& r : rows)
    out.emplace_back(r.key, std::string(r.qex ? "q" : "") + (r.brell ? "b" + std::to_string(r.brell->ts) : ""));
  return out;
}

TEST(Merge, NormalOrderFollowsQexRowsThenBrellOnlyAccounts) {
  const std::vector<db::UsageRecord> q = {qex_row(5), qex_row(3), qex_row(5)};
  const std::vector<db::BrellSample> b = {sample(3, 100), sample(9, 110), sample(3, 120), sample(9, 130)};
  const auto rows = merge_rows(q, b, MatchBy::Account, MergeOrder::Qex);
  // Account 3 takes its latest sample; 9 is brell-only, represented by its first sample.
  EXPECT_EQ(shape(rows), (std::vector<std::pair<std::int64_t, std::string>>{{5, "q"}, {3, "qb120"}, {9, "b110"}}));
}

TEST(Merge, BrellOrderFollowsEarliestSamples) {
  const std::vector<db::UsageRecord> q = {qex_row(5), qex_row(3), qex_row(7)};
  const std::vector<db::BrellSample> b = {sample(3, 100), sample(9, 110), sample(3, 120)};
  EXPECT_EQ(shape(merge_rows(q, b, MatchBy::Account, MergeOrder::Brell)),
            (std::vector<std::pair<std::int64_t, std::string>>{{3, "qb100"}, {9, "b110"}, {5, "q"}, {7, "q"}}));
}

TEST(Merge, HistoryJoinsOnlyExactBucketStarts) {
  const std::vector<db::UsageRecord> q = {qex_row(300), qex_row(600)};
  const std::vector<db::BrellSample> b = {sample(1, 317), sample(1, 600)};
  EXPECT_EQ(shape(merge_rows(q, b, MatchBy::BucketStart, MergeOrder::Qex)),
            (std::vector<std::pair<std::int64_t, std::string>>{{300, "q"}, {600, "qb600"}, {317, "b317"}}));
}

}  // namespace
}  // namespace tessaro::cli
