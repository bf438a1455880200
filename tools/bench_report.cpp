// Microbenchmarks of the program's own work after the query: merging rows with brell samples
// and writing records as the JSON document, the table and CSV. Run: build/bin/tessaro-bench-report
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>

#include "cli/merge.h"
#include "report/delimited/delimited.h"
#include "report/json/json_report.h"
#include "report/record_lists.h"
#include "report/table/table.h"

namespace {

using namespace tessaro;

// Times the report path at two scales: a whole document built from 100,000 history rows, and the
// JSON number and string appenders on their own. The rows come from this generator, which seeds
// its engine with a constant, so runs on one build see the same figures. Each benchmark prepares
// its input before the timed loop and hands its output to DoNotOptimize inside it, so only the
// work under test is measured and the compiler cannot drop it. Throughput is reported after the
// loop from the size of one iteration's work times the iteration count.
std::vector<db::UsageRecord> history_rows(std::size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1000);
  std::vector<db::UsageRecord> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = rows[i];
    r.id = 1001;
    // Rows are contiguous: row 0 covers 1700000000 to 1700000060 and row 1 starts at 1700000060.
    r.from = 1700000000 + static_cast<std::int64_t>(i) * 60;
    r.to = r.from + 60;
    // One draw per field in list order, so reordering the list changes the data. Rounding leaves
    // three decimals: 123.45678 becomes 123.457.
    for (double* f : {&r.aCPU, &r.lCPU, &r.aEP, &r.lEP, &r.aVMem, &r.lVMem, &r.aPMem, &r.lPMem, &r.aNproc, &r.lNproc,
                      &r.aIO, &r.lIO, &r.aIOPS, &r.lIOPS})
      *f = std::round(u(rng) * 1000) / 1000;
    // Cycles through 0, 1 and 2, so about a third of the rows have a zero here.
    r.CPUf = static_cast<double>(i % 3);
  }
  return rows;
}

// A 100 000-bucket history with every column and MySQL figures: merge, then write every record
// in the format the benchmark's argument names (0 JSON, 1 table, 2 CSV).
void BM_History100k(benchmark::State& state) {
  const auto rows = history_rows(100000);
  std::vector<db::BrellSample> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].ts = rows[i * 100].from;
  report::ReportInfo info;
  info.kind = report::ReportKind::History;
  info.from = rows.front().from;
  info.to = rows.back().to;
  info.bucket_width = 60;
  info.account = 1001;
  report::ColumnRequest all;
  for (const db::Resource& r : db::kResources) all.push_back({&r, false, {}});
  all.push_back({nullptr, true, {}});
  info.columns = report::make_column_set(all);
  info.mysql = report::MysqlFigures::Wanted;
  info.brell = {"disabled", std::nullopt, std::nullopt};
  const report::AccountInfo accounts{};
  const plugins::BrellLimitTable limits{{"alice", {400, 5120}}};
  const report::RecordBuilder builder({info.columns, info.from, info.to, 60, report::MysqlFigures::Wanted,
                                       core::AccountIds(1000000000), accounts, limits,
                                       [](std::int64_t) { return std::optional<std::string>("alice"); }});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto merged = cli::merge_rows(rows, samples, report::MatchBy::BucketStart, cli::MergeOrder::Qex);
    const report::BucketRecords buckets(merged, builder, 1001);
    const report::NoRecords none;
    const report::Report r{info, buckets, none};
    const std::string text = state.range(0) == 0   ? report::json_document(r)
                             : state.range(0) == 1 ? report::table_text(r, {})
                                                   : report::delimited_text(r, {});
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_History100k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_JsonDouble(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1e6);
  std::vector<double> values(4096);
  for (auto& v : values) v = std::round(u(rng) * 1000) / 1000;
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the capacity, so after the first pass the loop measures formatting
    // rather than buffer growth.
    out.clear();
    for (double v : values) report::append_json_double(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(values.size()) * state.iterations());
}
BENCHMARK(BM_JsonDouble);

// Texts as documents carry them: short ASCII keys, account names, and names in other scripts.
void BM_JsonStrings(benchmark::State& state) {
  // A hex escape takes in every hex digit that follows, so a literal is split where the next
  // letters, such as "be", would otherwise be read as part of the escape.
  const std::vector<std::string> texts = {"usage",
                                          "limits",
                                          "faults",
                                          "username",
                                          "alice-web-01",
                                          "N/A",
                                          "example-shop.com",
                                          "\xC3\xBC"
                                          "ber-m\xC3\xBC"
                                          "ller",
                                          "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD",
                                          "mysql_cpu"};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < 100; ++i)
      for (const auto& t : texts) report::append_json_string(out, t);
    benchmark::DoNotOptimize(out.data());
  }
  // The factor 100 repeats the bound of the inner loop and must change with it: 10 texts times 100
  // passes is 1000 items per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(texts.size()) * 100 * state.iterations());
}
BENCHMARK(BM_JsonStrings);

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
