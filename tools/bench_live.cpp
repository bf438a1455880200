// tessaro-bench-live: the live view's refreshes, timed. Runs the command line's report (read from
// the configuration file, as the program does) the way --watch reads it, for windows that end at
// --end and then one minute later at each of --steps steps, as when the collector lands a minute
// after another on data already in the file; prints, as JSON, the CPU time of each refresh (every
// thread of the process), its wall time and how its rows were read. --fresh reads each window as a new run would.
// Used by tools/bench (the live view's rows); never installed.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/live_report.h"
#include "cli/report_steps.h"
#include "cli/time_range.h"

namespace {

using namespace tessaro;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tessaro-bench-live: %s\n", message.c_str());
  return 1;
}

const char* read_name(db::SlideRead r) {
  switch (r) {
    case db::SlideRead::Nothing: return "nothing";
    case db::SlideRead::Ends: return "ends";
    case db::SlideRead::Whole: return "whole";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // tessaro-bench-live END STEPS WIDTH fresh|follow [program options...]
  if (argc < 5) return fail("usage: tessaro-bench-live END STEPS WIDTH fresh|follow [options of the program]");
  const std::int64_t end = std::stoll(argv[1]);
  const int steps = std::stoi(argv[2]);
  const std::size_t width = std::stoul(argv[3]);
  const bool fresh = std::string(argv[4]) == "fresh";
  std::vector<std::string> words{"tessaro-statistics"};
  for (int i = 5; i < argc; ++i) words.emplace_back(argv[i]);
  auto parsed = cli::parse_arguments(words);
  auto* c = std::get_if<cli::Cli>(&parsed);
  if (c == nullptr) return fail(std::get<cli::ParseExit>(parsed).err);
  auto asked = cli::request_report(*c, end);
  if (!asked || !std::holds_alternative<cli::ReportRequest>(*asked)) return fail("the report cannot be asked for");
  const auto& request = std::get<cli::ReportRequest>(*asked);
  auto opened = cli::open_source(request, c->server_id, end);
  if (!opened || !std::holds_alternative<cli::ReportSource>(*opened)) return fail("the database cannot be opened");
  auto& source = std::get<cli::ReportSource>(*opened);
  const auto length = cli::parse_duration(c->period.value_or("10m"));
  if (!length) return fail(length.error().message);
  const cli::ViewSettings settings{.order_by = c->order_by,
                                   .by_fault = c->by_fault,
                                   .percentage = c->percentage,
                                   .window = *length,
                                   .filter = {},
                                   .account = c->id};
  nlohmann::json refreshes = nlohmann::json::array();
  std::optional<cli::LiveReport> live;
  for (int k = 0; k <= steps; ++k) {
    const std::int64_t at = end + 60 * k;
    const double before = cpu_ms();
    const auto started = std::chrono::steady_clock::now();
    if (fresh || !live) live.emplace(*c, request, source, db::Evaluation{}, nullptr);
    live->new_minute();
    auto table = live->table(settings, at, at + 5, width, false);
    const double spent = cpu_ms() - before;
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!table) return fail(table.error().message);
    refreshes.push_back(
        {{"cpu_ms", spent}, {"wall_ms", wall}, {"read", read_name(live->last_read())}, {"records", table->records}});
  }
  const std::string out = nlohmann::json{{"refreshes", refreshes}}.dump() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
