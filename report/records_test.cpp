// Tests of record building and the records as the JSON document writes them.
#include "report/records.h"

#include <gtest/gtest.h>

#include "report/test_reports.h"

#include <cmath>
#include <limits>

#include "report/json/json_report.h"

namespace tessaro::report {
namespace {

// by_name and by_uid are references into info, so a test that fills them fills info itself. A
// copied Fixture would still have its references bound to the original's maps.
struct Fixture {
  AccountInfo info;
  std::unordered_map<std::string, PanelAccount>& by_name = info.by_name;
  std::unordered_map<std::int64_t, plugins::UserInfo>& by_uid = info.by_uid;
  plugins::BrellLimitTable limits;
  std::unordered_map<std::int64_t, std::string> passwd;

  // The lambda captures this, so it reads passwd at the time of the call and must not be used
  // after the fixture is gone.
  NameForUid name_for_uid() {
    return [this](std::int64_t uid) -> std::optional<std::string> {
      auto it = passwd.find(uid);
      if (it == passwd.end()) return std::nullopt;
      return it->second;
    };
  }
};

// One report's columns and record builder, and a record as the JSON document writes it.
class Built {
 public:
  Built(Fixture& fx, const std::vector<std::string>& columns, MysqlFigures mysql, std::int64_t width = 60)
      : columns_(make_column_set(testing::columns_named(columns))),
        builder_({columns_, 0, 0, width, mysql, core::AccountIds(1000000000), fx.info, fx.limits, fx.name_for_uid()}) {}

  std::string summary(const MergedRow& row) {
    return json([&](Record& r) { builder_.summary(row, r); });
  }
  std::string reseller(const db::UsageRecord& row) {
    return json([&](Record& r) { builder_.reseller(row, r); });
  }
  // The account is passed separately because the key of a history row is the bucket's start, not
  // an account.
  std::string bucket(const MergedRow& row, std::int64_t account) {
    return json([&](Record& r) { builder_.bucket(row, account, r); });
  }

 private:
  // Fills a fresh Record through the given callback and writes it with the same column set the
  // builder was given, so the expected strings cover both steps.
  template <class Build>
  std::string json(Build build) {
    Record r;
    build(r);
    std::string out;
    JsonWriter w(out);
    JsonRecordWriter(columns_).write(w, r);
    return out;
  }
  // Has to stay declared before builder_: members are initialised in declaration order, and
  // builder_ is constructed from columns_.
  ColumnSet columns_;
  RecordBuilder builder_;
};

// With a sample present, the mysql limits come from the sample. Reads and writes are added and
// scaled by 1048576: usage (1.5 + 2.0) gives 3670016 and limits (1 + 2) give 3145728. CPU usage
// 12.25 is written as 12.3. The io group has no qex figure because the io column was not asked
// for.
TEST(Records, SummaryWithCpuAndMysqlColumns) {
  Fixture fx;
  fx.passwd[501] = "alice";
  db::UsageRecord q;
  q.aCPU = 1.5;
  q.lCPU = 2;
  q.CPUf = 3.0;
  db::BrellSample s;
  s.sum_cpu = 12.25;
  s.sum_read = 1.5;
  s.sum_write = 2.0;
  s.limit_cpu_on_period_end = 400;
  s.limit_read_on_period_end = 1;
  s.limit_write_on_period_end = 2;
  const MergedRow row{&q, &s, 501};
  Built b(fx, {"cpu", "mysql"}, MysqlFigures::Wanted);
  EXPECT_EQ(b.summary(row), R"({"domain":"N/A","faults":{"cpu":{"qex":3}},"id":501,)"
                            R"("limits":{"cpu":{"mysql":400,"qex":2.0},"io":{"mysql":3145728}},"reseller":"N/A",)"
                            R"("usage":{"cpu":{"mysql":12.3,"qex":1.5},"io":{"mysql":3670016}},"username":"alice"})");
}

// Without a sample the limits come from the table under the user name, and 5120 is written
// unscaled. The row's aCPU of 9 must not show through: the qex figures are zeros here.
TEST(Records, MysqlOnlyColumnsGetZeroQexAndNoFaults) {
  Fixture fx;
  fx.by_uid[7] = plugins::UserInfo{7, "bob", "res1", "bob.example"};
  fx.limits["bob"] = {400, 5120};
  db::UsageRecord q;
  q.aCPU = 9;
  const MergedRow row{&q, nullptr, 7};
  Built b(fx, {"mysql"}, MysqlFigures::Wanted);
  EXPECT_EQ(b.summary(row),
            R"({"domain":"bob.example","id":7,)"
            R"("limits":{"cpu":{"mysql":400,"qex":0.0},"io":{"mysql":5120,"qex":0.0}},"reseller":"res1",)"
            R"("usage":{"cpu":{"mysql":0.0,"qex":0.0},"io":{"mysql":0,"qex":0.0}},"username":"bob"})");
}

// Account 8 gets its name from passwd and then its domain and reseller by that name. Account 9 has
// an entry with an empty name, which counts as missing, so passwd supplies "dave". Account 10 is
// found nowhere. The rows have neither usage nor sample, so their figures are zero.
TEST(Records, NamesFallBackToPasswdThenNA) {
  Fixture fx;
  fx.by_name["N/A"] = {"na-domain", "na-reseller"};  // even "N/A" is looked up by name
  fx.by_name["carol"] = {"carol.example", "res2"};
  fx.passwd[8] = "carol";
  fx.by_uid[9] = plugins::UserInfo{9, "", "", ""};
  fx.passwd[9] = "dave";
  Built b(fx, {"disk"}, MysqlFigures::NotWanted);
  const auto doc = [&](std::int64_t key) {
    MergedRow row;
    row.key = key;
    return b.summary(row);
  };
  EXPECT_EQ(doc(8), R"({"domain":"carol.example","faults":{"disk":{"qex":0}},"id":8,"limits":{"disk":{"qex":0.0}},)"
                    R"("reseller":"res2","usage":{"disk":{"qex":0.0}},"username":"carol"})");
  EXPECT_EQ(doc(9), R"({"domain":"N/A","faults":{"disk":{"qex":0}},"id":9,"limits":{"disk":{"qex":0.0}},)"
                    R"("reseller":"N/A","usage":{"disk":{"qex":0.0}},"username":"dave"})");
  EXPECT_EQ(doc(10), R"({"domain":"na-domain","faults":{"disk":{"qex":0}},"id":10,"limits":{"disk":{"qex":0.0}},)"
                     R"("reseller":"na-reseller","usage":{"disk":{"qex":0.0}},"username":"N/A"})");
}

TEST(Records, ScalesMemoryAndConvertsFaults) {
  Fixture fx;
  db::UsageRecord r = testing::qex(1000000500, 0, 0, 0);
  r.lVMem = 2;
  r.aPMem = 0.5;
  r.VMemF = 1e300;
  r.PMemF = -2.9;
  r.aEP = std::numeric_limits<double>::infinity();
  fx.by_uid[500] = plugins::UserInfo{500, "res", "", ""};
  Built b(fx, {"vmem", "pmem", "ep", "vmem"}, MysqlFigures::Wanted);
  EXPECT_EQ(b.reseller(r),
            R"({"faults":{"ep":{"qex":0},"pmem":{"qex":-2},"vmem":{"qex":9223372036854775807}},"id":1000000500,)"
            R"("limits":{"ep":{"qex":0.0},"pmem":{"qex":0.0},"vmem":{"qex":8192.0}},"name":"res",)"
            R"("usage":{"ep":{"qex":0},"pmem":{"qex":2048.0},"vmem":{"qex":0.0}}})");
}

// The row's key 600 is also given a passwd name, so that a lookup by bucket start instead of by
// account 501 would miss alice's limits. The end is start plus width: 600 + 300 = 900.
TEST(Records, HistoryBucketsUseTheWidthAndTheLimitsTable) {
  Fixture fx;
  fx.passwd[501] = "alice";
  fx.limits["alice"] = {100, 2048};
  fx.passwd[600] = "bucket-start-is-no-account";
  db::UsageRecord q;
  q.aIO = 4;
  const MergedRow row{&q, nullptr, 600};
  Built b(fx, {"io", "mysql"}, MysqlFigures::Wanted, 300);
  // History runs name the account through the account database, keyed by the account id.
  EXPECT_EQ(limits_user_name(501, MatchBy::BucketStart, fx.info, fx.name_for_uid()), "alice");
  EXPECT_EQ(b.bucket(row, 501),
            R"({"faults":{"io":{"qex":0}},"from":600,"limits":{"cpu":{"mysql":100},"io":{"mysql":2048,"qex":0.0}},)"
            R"("to":900,"usage":{"cpu":{"mysql":0.0},"io":{"mysql":0,"qex":4.0}}})");
}

// Beyond truncation, NaN becomes 0 and values out of range stop at the limit of the type instead
// of overflowing.
TEST(Saturation, TruncatesTowardZero) {
  EXPECT_EQ(saturating_i64(3.0), 3);
  EXPECT_EQ(saturating_i64(-3.7), -3);
  EXPECT_EQ(saturating_i64(std::nan("")), 0);
  EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace tessaro::report
