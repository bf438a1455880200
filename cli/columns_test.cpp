#include "cli/columns.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

using Words = std::vector<std::string>;

TEST(Columns, ExpandsAllSplitsAndTrims) {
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
      {std::nullopt, "pmem", "PMemF", false},
      {"mysql_cpu", "io", "aCPU", true},
      {"MYSQL_IO", std::nullopt, "aCPU", true},
      {"ipsf", std::nullopt, "aipsf", false},  // no alias: the statement builder falls back to aCPU
  };
  for (const auto& c : cases) {
    const OrderChoice o = derive_order(c.order_by, c.by_fault);
    EXPECT_EQ(o.brell_order, c.brell);
    EXPECT_EQ(o.brell_order ? std::string("aCPU") : order_alias(o.key), c.alias)
        << c.order_by.value_or("-") << " " << c.by_fault.value_or("-");
  }
  EXPECT_EQ(order_alias(std::string()), "aCPU");
  EXPECT_EQ(order_alias(std::string("MCPU")), "mCPU");
}

TEST(Columns, UsageDerivation) {
  EXPECT_EQ(derive_usage(std::nullopt).kind, UsageChoice::Kind::None);
  EXPECT_EQ(derive_usage(std::string("MYSQL_CPU")).kind, UsageChoice::Kind::Brell);
  const UsageChoice q = derive_usage(std::string("CPU"));
  EXPECT_EQ(q.kind, UsageChoice::Kind::Qex);
  EXPECT_EQ(q.field, "CPU");
}

}  // namespace
}  // namespace tessaro::cli
