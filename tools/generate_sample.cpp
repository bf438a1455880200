// tessaro-generate-sample: writes a realistic, seed-determined statistics database (SQLite file,
// or SQL for psql / the mariadb client on standard output).
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tools/sample_model.h"
#include "tools/sample_sinks.h"
#include "tools/schema_text.h"

namespace {

using tessaro::tools::SampleCounts;
using tessaro::tools::SampleOptions;

// Turns the command line into SampleOptions, validates them and streams the generated rows into
// one of two writers, an SQLite file or SQL text. Both writers go through the same order: set up,
// generate_sample, then finish, and the first error ends the run through this function with status
// 1. Standard output carries only SQL in the text mode, so errors and the closing summary go to
// standard error.
int fail(const std::string& message) {
  std::fprintf(stderr, "tessaro-generate-sample: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  SampleOptions o;
  // Set before parsing so that --now can replace it. Without --now, two runs with the same --seed
  // still pass different options.
  o.now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<std::string> sqlite_path;
  std::optional<std::string> format;
  bool with_schema = false;

  CLI::App app{"Writes a sample statistics database as a collector would fill it"};
  app.add_option("--accounts", o.accounts, "number of accounts")->capture_default_str();
  app.add_option("--days", o.days, "days of retention covered")->capture_default_str();
  app.add_option("--interval", o.interval, "seconds between sampling instants")->capture_default_str();
  app.add_option("--raw-days", o.raw_days, "most recent days with per-account raw samples")->capture_default_str();
  app.add_option("--hourly-days", o.hourly_days, "days with hourly aggregates (default: --days; 0: none)");
  app.add_option("--server-id", o.server_id, "server id written into every row")->capture_default_str();
  app.add_option("--seed", o.seed, "seed of the random choices")->capture_default_str();
  app.add_option("--now", o.now, "last sampling instant, seconds since the epoch (default: now)");
  app.add_option("--first-uid", o.first_uid, "uid of the first account")->capture_default_str();
  auto* sqlite = app.add_option("--sqlite", sqlite_path, "write a new SQLite file at this path");
  // The check rejects other values while parsing, which lets the dialect choice below treat
  // anything but "pg" as MySQL.
  auto* fmt_opt = app.add_option("--format", format, "write SQL for a server's client to standard output")
                      ->check(CLI::IsMember({"pg", "mysql"}));
  // Read only on the text path; the SQLite writer is handed the schema text regardless.
  app.add_flag("--with-schema", with_schema, "with --format: create the tables and indexes too");
  // Giving both outputs is a parse error; giving neither passes the parser and is caught after it.
  sqlite->excludes(fmt_opt);
  try {
    // Throws for --help as well as for mistakes. app.exit prints the matching text and returns 0
    // for help, which stays 0; every nonzero code becomes 2, apart from the 1 used for later
    // failures.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) { return app.exit(e) == 0 ? 0 : 2; }
  if (!sqlite_path && !format) return fail("one of --sqlite PATH or --format pg|mysql is required");
  // Runs before a writer exists, so rejected options create no file and print no SQL.
  if (auto ok = tessaro::tools::check_options(o); !ok) return fail(ok.error());

  const auto started = std::chrono::steady_clock::now();
  // Each branch assigns this and returns on error, so it holds a value when the summary reads it.
  std::expected<SampleCounts, std::string> counts;
  if (sqlite_path) {
    auto writer = tessaro::tools::SqliteSampleWriter::create(*sqlite_path, tessaro::tools::kSchemaText);
    if (!writer) return fail(writer.error());
    counts = tessaro::tools::generate_sample(o, **writer);
    if (!counts) return fail(counts.error());
    // A failed finish counts as a failed run, so the summary appears only after the output was
    // completed.
    if (auto ok = (*writer)->finish(); !ok) return fail(ok.error());
  } else {
    const auto dialect = *format == "pg" ? tessaro::tools::TextDialect::Postgres : tessaro::tools::TextDialect::Mysql;
    tessaro::tools::TextSampleWriter writer(stdout, dialect, tessaro::tools::kSchemaText, with_schema);
    if (auto ok = writer.start(); !ok) return fail(ok.error());
    counts = tessaro::tools::generate_sample(o, writer);
    if (!counts) return fail(counts.error());
    if (auto ok = writer.finish(); !ok) return fail(ok.error());
  }
  // Covers writer setup and finish too, on a clock that system time changes do not affect.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "%s\n",
               fmt::format("tessaro-generate-sample: {} raw, {} hourly, {} limiter rows in {:.1f} s", counts->raw_rows,
                           counts->hourly_rows, counts->brell_rows, seconds)
                   .c_str());
  return 0;
}
