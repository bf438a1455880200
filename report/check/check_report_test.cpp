// Tests of the check's answer: the status of the worst account under each kind of range, the line
// that names the worst accounts, the performance data, UNKNOWN for old or missing data, and outside
// names that cannot break the line.
#include "report/check/check_report.h"

#include <gtest/gtest.h>

#include "report/test_reports.h"

namespace tessaro::report {
namespace {

CheckRules rules(std::string_view warning, std::string_view critical) {
  return {*parse_plugin_range(warning), *parse_plugin_range(critical), 600};
}

struct Checked : testing::SmallSummary {
  Checked() {
    about.newest_looked_up = true;
    about.newest_sample = about.timestamp - 30;
  }
  CheckAnswer answer(const CheckRules& r) const { return check_answer(report(), r, LocalClock{}); }
};

TEST(CheckReport, TheWorstAccountDecides) {
  const struct {
    std::string_view warning, critical;
    CheckStatus status;
    std::string text;  // before the performance data
  } cases[] = {
      // By default: a fault is CRITICAL, 90 % of a limit a WARNING (alice's memory is at 95 %).
      {"@90%:", "@1:", CheckStatus::Critical,
       "TESSARO CRITICAL - 2 critical, 0 warning of 5 accounts: alice 3 faults (cpu 3); res1 1 fault (cpu 1)"},
      {"@90%:", "@10:", CheckStatus::Warning,
       "TESSARO WARNING - 0 critical, 1 warning of 5 accounts: alice pmem at 95% of its limit"},
      {"@96%:", "@10:", CheckStatus::Ok, "TESSARO OK - 5 accounts, none at a warning or critical figure"},
      // A plain range on the warning side counts faults too: more than 2 of them.
      {"2", "@10:", CheckStatus::Warning,
       "TESSARO WARNING - 0 critical, 1 warning of 5 accounts: alice 3 faults (cpu 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.warning) + " " + std::string(c.critical));
    const CheckAnswer a = Checked{}.answer(rules(c.warning, c.critical));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.line.substr(0, a.line.find(" | ")), c.text);
  }
  // The counts, and the worst figures with the ranges that judge them (a plain range judges faults).
  EXPECT_TRUE(Checked{}
                  .answer(rules("@90%:", "@1:"))
                  .line.ends_with(" | accounts=5;;;0 critical=2;;;0 warning=0;;;0 worst_faults=3;;@1:;0 "
                                  "worst_share=95%;@90:;;0 data_age=30s;;;0\n"));
  EXPECT_TRUE(Checked{}
                  .answer(rules("2", "@10:"))
                  .line.ends_with(" worst_faults=3;2;@10:;0 worst_share=95%;;;0 data_age=30s;;;0\n"));
}

TEST(CheckReport, DataTooOldOrMissingAreUnknown) {
  Checked stale;
  stale.about.newest_sample = stale.about.timestamp - 601;
  const CheckAnswer old = stale.answer(rules("@90%:", "@1:"));
  EXPECT_EQ(old.status, CheckStatus::Unknown);
  EXPECT_TRUE(
      old.line.starts_with("TESSARO UNKNOWN - the newest sample (2024-03-01 10:49:59 +00:00) is 10m1s old, "
                           "older than --max-age 10m: is the collector running? | "))
      << old.line;

  Checked none;
  none.about.newest_sample.reset();
  EXPECT_TRUE(none.answer(rules("@90%:", "@1:"))
                  .line.starts_with("TESSARO UNKNOWN - no sample of server 'web1' in the database: is the collector "
                                    "running? | accounts=5;"));
  Checked unread;
  unread.about.newest_looked_up = false;
  EXPECT_EQ(unread.answer(rules("@90%:", "@1:")).status, CheckStatus::Unknown);
}

TEST(CheckReport, OutsideNamesCannotBreakTheLine) {
  Checked c;
  c.passwd[2003] = "a|b\n\x1b[31mx";
  const CheckAnswer a = c.answer(rules("@50%:", "@100:"));
  EXPECT_EQ(a.status, CheckStatus::Warning);
  EXPECT_NE(a.line.find("; a\xC2\xA6"
                        "b\\x0a\\x1b[31mx pmem at 50% of its limit |"),
            std::string::npos)
      << a.line;
  EXPECT_EQ(a.line.find('|'), a.line.find(" | ") + 1);  // the one "|" before the performance data
  EXPECT_EQ(a.line.find('\n'), a.line.size() - 1);
  EXPECT_EQ(unknown_line("Failed to connect to database", "no such file: /var/x|y\n"),
            "TESSARO UNKNOWN - Failed to connect to database: no such file: /var/x\xC2\xA6y\\x0a\n");
}

}  // namespace
}  // namespace tessaro::report
