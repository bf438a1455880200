#include "cli/columns.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

using Words = std::vector<std::string>;

// The columns' names in request order, as the document keys them.
Words names(const report::ColumnRequest& request) {
  Words out;
  for (const auto& c : request) out.emplace_back(c.name());
  return out;
}

TEST(Columns, ExpandsAllSplitsAndTrims) {
  const struct {
    Words show;
    Words expected;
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
  for (const auto& c : cases) EXPECT_EQ(names(expand_columns(c.show)), c.expected) << ::testing::PrintToString(c.show);
  // Each word is resolved once: a resource, the MySQL figures, or a word kept as it is.
  const report::ColumnRequest typed = expand_columns({"PMem,mysql,disk"});
  ASSERT_EQ(typed.size(), 3U);
  EXPECT_EQ(typed[0], (report::RequestedColumn{db::find_resource("pmem"), false, {}}));
  EXPECT_EQ(typed[1], (report::RequestedColumn{nullptr, true, {}}));
  EXPECT_EQ(typed[2], (report::RequestedColumn{nullptr, false, "disk"}));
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
  };
  for (const auto& c : cases) {
    const auto o = parse_order(c.order_by, c.by_fault);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->brell_order, c.brell);
    EXPECT_EQ(db::alias_of(o->key), c.alias) << c.order_by.value_or("-") << " " << c.by_fault.value_or("-");
  }
}

TEST(Columns, AWordThatNamesNoFieldIsTheErrorNamingTheChoices) {
  const struct {
    std::optional<std::string> order_by, by_fault, by_usage;
    const char* error_start;
  } cases[] = {
      {"ipsf", std::nullopt, std::nullopt, "\"ipsf\" is an invalid --order-by; must be one of: any_faults, cpu,"},
      {"", std::nullopt, std::nullopt, "\"\" is an invalid --order-by"},
      {"id", std::nullopt, std::nullopt, "\"id\" is an invalid --order-by"},
      {"cpu DESC; DROP TABLE qex_stats2_history --", std::nullopt, std::nullopt, "\"cpu DESC; DROP"},
      {"mysql_faults", std::nullopt, std::nullopt, "\"mysql_faults\" is an invalid --order-by"},
      {"mysql_ep", std::nullopt, std::nullopt, "\"mysql_ep\" is an invalid --order-by"},
      {std::nullopt, "", std::nullopt, "\"\" is an invalid --by-fault; must be one of: any, cpu,"},
      {std::nullopt, "bogus", std::nullopt, "\"bogus\" is an invalid --by-fault"},
      {std::nullopt, std::nullopt, "bogus", "\"bogus\" is an invalid --by-usage; must be one of: cpu, mysql_cpu,"},
      {std::nullopt, std::nullopt, "mysql_iops", "\"mysql_iops\" is an invalid --by-usage"},
      // --by-fault is checked before --by-usage.
      {std::nullopt, "Bad", "bad", "\"Bad\" is an invalid --by-fault"},
  };
  for (const auto& c : cases) {
    const auto order = parse_order(c.order_by, c.by_fault);
    const auto filters = parse_filters(c.by_usage, 90, c.by_fault, 1);
    const std::string error = !filters ? filters.error() : !order ? order.error() : "";
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
}

TEST(Columns, FilterDerivation) {
  const auto derive_filters = [](const std::optional<std::string>& by_usage, std::uint32_t percentage,
                                 const std::optional<std::string>& by_fault, std::uint32_t threshold) {
    return parse_filters(by_usage, percentage, by_fault, threshold).value();
  };
  const db::Resource* cpu = db::find_resource("cpu");
  const Filters none = derive_filters(std::nullopt, 90, std::nullopt, 1);
  EXPECT_FALSE(none.usage || none.brell_only || none.faults);
  EXPECT_TRUE(derive_filters(std::string("MYSQL_CPU"), 90, std::nullopt, 1).brell_only);
  EXPECT_FALSE(derive_filters(std::string("MYSQL_CPU"), 90, std::nullopt, 1).usage);

  const Filters q = derive_filters(std::string("CPU"), 250, std::string("Any"), 5);
  ASSERT_TRUE(q.usage && q.faults);
  EXPECT_EQ(q.usage->resources, std::vector<const db::Resource*>{cpu});
  EXPECT_EQ(q.usage->ratio, 2.5);
  EXPECT_TRUE(q.faults->any);
  EXPECT_TRUE(q.faults->resources.empty());
  EXPECT_EQ(q.faults->threshold, 5.0);

  const Filters io = derive_filters(std::nullopt, 90, std::string("IO"), 1);
  ASSERT_TRUE(io.faults);
  EXPECT_FALSE(io.faults->any);
  EXPECT_EQ(io.faults->resources, std::vector<const db::Resource*>{db::find_resource("io")});
}

}  // namespace
}  // namespace tessaro::cli
