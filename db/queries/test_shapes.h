// Test helper: the generated statistics databases of the differential tests, in shapes that
// cover every kind of account and odd value, and the windows around their hourly span.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/queries/test_database.h"
#include "tools/sample_model.h"
#include "tools/sample_sinks.h"

namespace tessaro::db::testing {

inline constexpr std::int64_t kNow = 1710000000 - 1710000000 % 600;
inline constexpr std::int64_t kInterval = 600;
inline constexpr std::int64_t kDays = 3;
inline constexpr std::int64_t kFirstUid = 1001;
inline constexpr std::int64_t kAccounts = 16;
inline constexpr std::int64_t kShift = -(kNow / 3600 + 48) * 3600;  // moves a sample before the epoch

// Every column of a table, without types or constraints: values keep the class they were given.
inline const std::string kLooseSchema =
    "CREATE TABLE qex_stats2_history (id, created, server_id, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, "
    "io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, "
    "liops, iops, iops_fault);"
    "CREATE TABLE qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit, cpu_fault, mep, mep_limit, "
    "mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, "
    "nproc_fault, liops, iops, iops_fault);"
    "CREATE TABLE qex_stats2_history_brell (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
    "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict);"
    "CREATE INDEX raw_created ON qex_stats2_history (server_id, created);"
    "CREATE INDEX raw_id ON qex_stats2_history (id, server_id, created);"
    "CREATE INDEX hourly_created ON qex_stats2_history_x60 (server_id, created);"
    "CREATE INDEX hourly_id ON qex_stats2_history_x60 (id, server_id, created);";

enum class Expect { InProcess, SomeLeftToStatements };

struct Shape {
  std::string name{};
  bool loose = false;
  std::vector<std::pair<std::string, std::uint64_t>> servers{};  // server id and seed; "srv" is queried
  std::int64_t raw_days = 2;
  std::int64_t hourly_days = -1;
  std::string mutation{};  // SQL applied after loading
  std::int64_t shift = 0;  // added to every time
  Expect expect = Expect::InProcess;
};

inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all{
      {.name = "plain", .servers = {{"srv", 1}}},
      {.name = "several servers", .servers = {{"srv-b", 3}, {"srv", 2}, {"other", 4}}},
      {.name = "raw rows only", .servers = {{"srv", 5}}, .raw_days = 3, .hourly_days = 0},
      {.name = "hourly rows only", .servers = {{"srv", 6}}, .raw_days = 0},
      {.name = "zero weights and limits, negative usage",
       .servers = {{"srv", 7}},
       .mutation = "UPDATE qex_stats2_history_x60 SET time = 0 WHERE rowid % 5 = 0;"
                   "UPDATE qex_stats2_history_x60 SET time = -time WHERE rowid % 23 = 0;"
                   "UPDATE qex_stats2_history SET cpu_limit = 0 WHERE rowid % 7 = 0;"
                   "UPDATE qex_stats2_history_x60 SET mem_limit = 0, lnproc = -3 WHERE rowid % 11 = 0;"
                   "UPDATE qex_stats2_history SET mep = -mep, iops = 0 WHERE rowid % 13 = 0;"},
      {.name = "values near the 64-bit edges that fit",
       .servers = {{"srv", 8}},
       .mutation = "UPDATE qex_stats2_history SET memphy = 4000000000000000 WHERE id = 1001;"
                   "UPDATE qex_stats2_history_x60 SET memphy = 4000000000000000 WHERE id = 1001;"
                   "UPDATE qex_stats2_history SET lmemphy = 9223372036854775807, cpu_limit = -9223372036854775807 "
                   "WHERE id = 1002;"
                   "UPDATE qex_stats2_history SET cpu_fault = 0, mep_fault = 0, io_fault = 0, mem_fault = 0, "
                   "memphy_fault = 0, nproc_fault = 0, iops_fault = 0 WHERE id = 1003;"
                   "UPDATE qex_stats2_history_x60 SET cpu_fault = 0, mep_fault = 0, io_fault = 0, mem_fault = 0, "
                   "memphy_fault = 0, nproc_fault = 0, iops_fault = 0 WHERE id = 1003;"
                   "UPDATE qex_stats2_history SET io_fault = 9223372036854775000 WHERE rowid = "
                   "(SELECT MAX(rowid) FROM qex_stats2_history WHERE id = 1003);"},
      {.name = "sums and products past 64 bits",
       .servers = {{"srv", 9}},
       .mutation = "UPDATE qex_stats2_history SET cpu = 5000000000000000000 WHERE id = 1001 AND rowid % 97 = 0;"
                   "UPDATE qex_stats2_history_x60 SET cpu = 500000000000000000 WHERE id = 1001 AND rowid % 7 = 0;"
                   "UPDATE qex_stats2_history_x60 SET io = 2000000000000000000 WHERE id = 1002 AND rowid % 5 = 0;",
       .expect = Expect::SomeLeftToStatements},
      {.name = "NULL, text, blob and real values",
       .loose = true,
       .servers = {{"srv", 10}},
       .mutation = "UPDATE qex_stats2_history SET cpu = NULL WHERE rowid % 97 = 0;"
                   "UPDATE qex_stats2_history SET mem = 'abc' WHERE rowid % 89 = 0;"
                   "UPDATE qex_stats2_history SET io = x'00' WHERE rowid % 83 = 0;"
                   "UPDATE qex_stats2_history SET nproc = 2.5 WHERE rowid % 79 = 0;"
                   "UPDATE qex_stats2_history SET iops = '12' WHERE rowid % 73 = 0;"
                   "UPDATE qex_stats2_history SET created = created + 0.5 WHERE rowid % 211 = 0;"
                   "UPDATE qex_stats2_history SET id = 'x' WHERE rowid % 307 = 0;"
                   "UPDATE qex_stats2_history_x60 SET time = NULL WHERE rowid % 31 = 0;"
                   "UPDATE qex_stats2_history_x60 SET time = 1.5 WHERE rowid % 37 = 0;",
       .expect = Expect::SomeLeftToStatements},
      {.name = "times before the epoch",
       .servers = {{"srv", 11}},
       .mutation = fmt::format("UPDATE qex_stats2_history SET created = created + {0};"
                               "UPDATE qex_stats2_history_x60 SET created = created + {0};",
                               kShift),
       .shift = kShift},
  };
  return all;
}

// Every server's generated rows in the shape's file.
inline void load(const TempStatsFile& target, const Shape& shape) {
  tools::SampleOptions o;
  o.accounts = kAccounts;
  o.days = kDays;
  o.interval = kInterval;
  o.raw_days = shape.raw_days;
  o.hourly_days = shape.hourly_days;
  o.now = kNow;
  o.first_uid = kFirstUid;
  load_generated(target, shape.servers, o);
  if (!shape.mutation.empty()) target.exec(shape.mutation);
}

// Windows around the hourly span: inside it, at its hour ends, across the start of the raw rows,
// before and after all data. The last hourly row is stamped `hour` (the end of an hour).
inline std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t shift) {
  const std::int64_t now = kNow, hour = (kNow + 1) / 3600 * 3600 - 1;
  const std::int64_t first = kNow - (kDays * 86400 / kInterval - 1) * kInterval;
  std::vector<std::pair<std::int64_t, std::int64_t>> out{
      {now - 600, now + 1},            // raw rows only
      {now - 3599, now + 1},           // one hour: no hourly rows
      {now - 3600, now + 1},           // one second longer: the span is looked up
      {hour - 3 * 3600 - 3599, hour},  // hourly rows stamped at the window's end count
      {hour - 5 * 3600 + 1, hour + 1},
      {now - 86400 + 1800, now + 1},                // starts inside an hour
      {now - 2 * 86400 - 5000, now - 86400 + 123},  // across the start of the raw rows
      {first - 7200, first + 7200},                 // starts before the data
      {first - 86400, now + 86400},                 // everything
      {now + 3600, now + 7200},                     // after the data
      {first - 86400, first - 3600},                // before it
  };
  for (auto& w : out) {
    w.first += shift;
    w.second += shift;
  }
  return out;
}

}  // namespace tessaro::db::testing
