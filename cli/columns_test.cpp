/*
 * Checks how option texts turn into the column list, the sort key and the filters that shape a
 * report. Expansion and ordering are tested from tables, with one call for each row, while filters
 * are built by single calls and their fields inspected. Sort keys are compared through their
 * alias, so a row can state plain text. The tests share no state and need no order among
 * themselves.
 */
#include "cli/columns.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

using Words = std::vector<std::string>;

TEST(Columns, ExpandsAllSplitsAndTrims) {
  // The word all matches in any letter case, and a cpu after it is added again, giving nine
  // entries. Words are split at commas, empty pieces vanish, and trimming covers Unicode spaces:
  // the bytes E2 80 83 after disk are U+2003.
  const struct {
    Words show;
    ColumnList expected;
  } cases[] = {
      {{"all"}, {"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops", "mysql"}},
      {{"ALL", "cpu"}, {"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops", "mysql", "cpu"}},
      {{"CPU,IO"}, {"cpu", "io"}},
      {{"cpu, io"}, {"cpu", "io"}},
      {{"all,cpu"}, {"all", "cpu"}},  // "all" expands only as a whole word
      {{","}, {}},
      {{" disk\xE2\x80\x83,,MySQL "}, {"disk", "mysql"}},
      {{"cpu", "cpu"}, {"cpu", "cpu"}},
      {{"\xFF,\xFE, CPU\x80"}, {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "cpu\xEF\xBF\xBD"}},  // invalid: U+FFFD
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_columns(c.show), c.expected) << ::testing::PrintToString(c.show);
}

TEST(Columns, OrderDerivation) {
  const struct {
    std::optional<std::string> order_by, by_fault;
    std::string alias;
    bool brell;
  } cases[] = {
      {std::nullopt, std::nullopt, "aCPU", false},
      {"NPROC_faults", std::nullopt, "NprocF", false},
      {"iops", std::nullopt, "aIOPS", false},
      {"any_faults", std::nullopt, "anyF", false},
      {"vmem", "any", "aVMem", false},
      {std::nullopt, "io", "IOf", false},
      {std::nullopt, "any", "anyF", false},
      {std::nullopt, "Any", "anyF", false},
      {std::nullopt, "pmem", "PMemF", false},
      {"mysql_cpu", "io", "aCPU", true},
      {"MYSQL_IO", std::nullopt, "aCPU", true},
      // Texts that name no field sort by the CPU average (the choice checks refuse them earlier).
      {"ipsf", std::nullopt, "aCPU", false},
      {"", std::nullopt, "aCPU", false},
      {"id", std::nullopt, "aCPU", false},
      {"cpu DESC; DROP TABLE qex_stats2_history --", std::nullopt, "aCPU", false},
      {"mysql_faults", std::nullopt, "aCPU", false},
      {std::nullopt, "", "aCPU", false},
  };
  for (const auto& c : cases) {
    const OrderChoice o = derive_order(c.order_by, c.by_fault);
    EXPECT_EQ(o.brell_order, c.brell);
    // An absent option prints as a dash, which tells it apart from an empty text in a failure
    // message.
    EXPECT_EQ(db::alias_of(o.key), c.alias) << c.order_by.value_or("-") << " " << c.by_fault.value_or("-");
  }
}

TEST(Columns, FilterDerivation) {
  const db::Resource* cpu = db::find_resource("cpu");
  const Filters none = derive_filters(std::nullopt, 90, std::nullopt, 1);
  EXPECT_FALSE(none.usage || none.brell_only || none.faults);
  EXPECT_TRUE(derive_filters(std::string("MYSQL_CPU"), 90, std::nullopt, 1).brell_only);
  // A mysql_ name sets only the brell flag; no usage filter comes with it.
  EXPECT_FALSE(derive_filters(std::string("MYSQL_CPU"), 90, std::nullopt, 1).usage);

  const Filters q = derive_filters(std::string("CPU"), 250, std::string("Any"), 5);
  // ASSERT ends the test here on failure, because the next lines dereference both optionals.
  ASSERT_TRUE(q.usage && q.faults);
  EXPECT_EQ(q.usage->resources, std::vector<const db::Resource*>{cpu});
  // The percentage becomes a ratio, 250 / 100 = 2.5, with no cap at 1.
  EXPECT_EQ(q.usage->ratio, 2.5);
  EXPECT_TRUE(q.faults->any);
  EXPECT_TRUE(q.faults->resources.empty());
  EXPECT_EQ(q.faults->threshold, 5.0);

  const Filters io = derive_filters(std::nullopt, 90, std::string("IO"), 1);
  ASSERT_TRUE(io.faults);
  EXPECT_FALSE(io.faults->any);
  EXPECT_EQ(io.faults->resources, std::vector<const db::Resource*>{db::find_resource("io")});
  // A name that selects no resource keeps its filter, without a condition.
  const Filters bogus = derive_filters(std::string("bogus"), 90, std::string("bogus"), 1);
  ASSERT_TRUE(bogus.usage && bogus.faults);
  EXPECT_TRUE(bogus.usage->resources.empty());
  EXPECT_TRUE(bogus.faults->resources.empty() && !bogus.faults->any);
}

}  // namespace
}  // namespace tessaro::cli
