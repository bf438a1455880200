// tessaro-print-sql: prints, as JSON, the statements a report runs on an SQLite file (or a MySQL
// or PostgreSQL server) for the given window and choices (the hourly-span lookup, then the summary
// or history statement; or the brell sample statement), so that a benchmark can hand the very same
// texts and binds to another client; with --all-servers the fleet report's. With --explain it also
// runs the report as the program does and says whether it was computed in-process or by the
// statements, and why, and adds each statement's plan as the database explains it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/columns.h"
#include "cli/fleet.h"
#include "core/account_id.h"
#include "core/config.h"
#include "core/diag.h"
#include "db/engine/database.h"
#include "db/queries/brell_history.h"
#include "db/queries/fleet.h"
#include "db/queries/row_scan.h"
#include "db/queries/statement.h"
#include "db/queries/usage.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "tessaro-print-sql: %s\n", message.c_str());
  return 1;
}

nlohmann::json statement_json(const std::string& sql, const std::vector<std::string>& binds) {
  return nlohmann::json{{"sql", sql}, {"binds", binds}};
}

int print_json(const nlohmann::json& out) {
  const std::string text = out.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

tessaro::db::BrellQueryParams brell_params(const tessaro::db::QueryParams& p) {
  tessaro::db::BrellQueryParams b;
  b.uid = p.id;
  b.server_id = p.server_id;
  b.from = p.from;
  b.to = p.to;
  b.limit = p.limit;
  return b;
}

nlohmann::json brell_statements(const tessaro::db::QueryParams& p) {
  return nlohmann::json{{"statements",
                         {statement_json(tessaro::db::build_brell_query(tessaro::core::DbType::Sqlite, brell_params(p)),
                                         {p.server_id})}}};
}

// The database named by --db (an SQLite file) or by the configuration file of --config.
std::expected<tessaro::core::StatsConfig, std::string> config_for(const std::string& path,
                                                                  const std::string& config_path) {
  tessaro::core::StatsConfig config = tessaro::core::default_config();
  if (!config_path.empty()) {
    auto loaded = tessaro::core::load_config_from(config_path, config_path);
    if (!loaded) return std::unexpected(loaded.error().message());
    return *loaded;
  }
  if (path.empty()) return std::unexpected("one of --db or --config is required");
  config.db_type = tessaro::core::DbType::Sqlite;
  config.sqlite_db_path = path;
  return config;
}

// The span lookup (when the window reads hourly rows) and the report statement, as the query
// driver builds them, with the span found on the database itself.
std::expected<nlohmann::json, std::string> report_statements(const tessaro::core::StatsConfig& config,
                                                             const tessaro::db::QueryParams& p) {
  auto db = tessaro::db::open_database(config);
  if (!db) {
    return std::unexpected(db.error().message + (db.error().cause ? ": " + *db.error().cause : std::string()));
  }
  nlohmann::json statements = nlohmann::json::array();
  if (tessaro::db::reads_hourly_table(p.from, p.to)) {
    const auto lookup = tessaro::db::build_aggregated_range_query(config.db_type, p);
    statements.push_back(statement_json(lookup.sql, lookup.binds));
  }
  auto range = tessaro::db::find_aggregated_range(*db, p);
  if (!range) return std::unexpected(range.error().message());
  const auto main_statement = p.id ? tessaro::db::build_history_query(config.db_type, p, *range)
                                   : tessaro::db::build_summary_query(config.db_type, p, *range);
  statements.push_back(statement_json(main_statement.sql, main_statement.binds));
  nlohmann::json out{{"statements", statements}};
  if (*range) out["aggregated_range"] = {(*range)->start, (*range)->end};
  return out;
}

// The fleet report's statements: the servers, then the fleet statement over the servers found.
std::expected<nlohmann::json, std::string> fleet_statements(const tessaro::core::StatsConfig& config,
                                                            const tessaro::db::FleetParams& p) {
  auto db = tessaro::db::open_database(config);
  if (!db) return std::unexpected(db.error().message);
  const auto listing = tessaro::db::build_fleet_servers_query(config.db_type, p);
  auto rows = tessaro::db::run_statement(*db, listing);
  if (!rows) return std::unexpected(rows.error().message());
  const auto fleet = tessaro::db::build_fleet_query(config.db_type, p, tessaro::db::fleet_servers(*rows));
  return nlohmann::json{
      {"statements", {statement_json(listing.sql, listing.binds), statement_json(fleet.sql, fleet.binds)}}};
}

// How each database asks for a statement's plan without running it: MySQL's JSON form names the
// partitions read on MySQL and MariaDB alike.
constexpr std::array<std::string_view, 3> kExplainPrefix{"EXPLAIN QUERY PLAN ", "EXPLAIN FORMAT=JSON ", "EXPLAIN "};

// The plan of every statement of `out`, as lines of the database's own text.
std::expected<void, std::string> add_plans(const tessaro::core::StatsConfig& config, nlohmann::json& out) {
  auto db = tessaro::db::open_database(config);
  if (!db) return std::unexpected(db.error().message);
  nlohmann::json plans = nlohmann::json::array();
  for (const auto& st : out["statements"]) {
    const std::string sql =
        std::string(kExplainPrefix[static_cast<std::size_t>(config.db_type)]) + st["sql"].get<std::string>();
    const auto binds = st["binds"].get<std::vector<std::string>>();
    auto rows = tessaro::db::fetch_rows(*db, sql, std::vector<tessaro::db::SqlParam>(binds.begin(), binds.end()));
    if (!rows) return std::unexpected(rows.error().debug());
    // The plan is the last column: PostgreSQL's line per row, SQLite's detail, MySQL's document.
    std::vector<std::string> lines;
    for (std::size_t r = 0; r < rows->row_count(); ++r) {
      const std::string_view text = rows->value(r, rows->column_count() - 1);
      for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    plans.push_back(lines);
  }
  out["plans"] = plans;
  return {};
}

// The floor of a summary: one column summed over exactly the ranges its in-process scans read
// (raw rows outside the hourly span, hourly rows inside it), the cheapest read of the same rows;
// with `every_column`, the engine reading every column those scans read instead (one function of
// all of them per row).
std::expected<nlohmann::json, std::string> floor_statements(const tessaro::core::StatsConfig& config,
                                                            const tessaro::db::QueryParams& p, bool every_column) {
  auto db = tessaro::db::open_database(config);
  if (!db) return std::unexpected(db.error().message);
  auto range = tessaro::db::find_aggregated_range(*db, p);
  if (!range) return std::unexpected(range.error().message());
  std::string filter;
  tessaro::db::append_id_filter(filter, "id", p.ids);
  const std::string columns = tessaro::db::resource_columns();
  const tessaro::db::ScanShape shape{"id", true, columns, filter, false};
  nlohmann::json statements = nlohmann::json::array();
  for (const auto& scan : tessaro::db::range_scans(p, *range, shape)) {
    const std::string text = every_column ? "SELECT COUNT(MAX(" + scan.columns + ")) FROM " + scan.source
                                          : "SELECT SUM(cpu) FROM " + scan.source;
    const auto st = tessaro::db::finish_statement(config.db_type, text, p.server_id);
    statements.push_back(statement_json(st.sql, st.binds));
  }
  return nlohmann::json{{"statements", statements}};
}

// Runs the report through the program's own drivers and returns the diagnostic records in which
// they say how each part was computed: in-process, or by the report statements and why.
std::expected<nlohmann::json, std::string> explain(const tessaro::core::StatsConfig& config,
                                                   const tessaro::db::QueryParams& p, bool brell,
                                                   std::uint32_t threads) {
  auto db = tessaro::db::open_database(config);
  if (!db) return std::unexpected(db.error().message);
  std::vector<std::string> records;
  const auto previous = tessaro::core::set_diag_sink([&](tessaro::core::DiagLevel level, std::string_view text) {
    if (level == tessaro::core::DiagLevel::Info) records.emplace_back(text);
  });
  std::string failure;
  if (brell) {
    if (auto samples = tessaro::db::query_brell_history(*db, brell_params(p)); !samples)
      failure = samples.error().message();
  } else if (auto rows = tessaro::db::history_show(*db, p, {tessaro::db::SqliteEvaluation::InProcess, threads});
             !rows) {
    failure = rows.error().message();
  }
  tessaro::core::set_diag_sink(previous);
  nlohmann::json out{{"evaluation", records}};
  if (!failure.empty()) out["error"] = failure;
  return out;
}

// The statements of the report, and with `with_evaluation` how the program computes it and how the
// database plans each statement.
std::expected<nlohmann::json, std::string> statements_and_evaluation(const tessaro::core::StatsConfig& config,
                                                                     const tessaro::db::QueryParams& p, bool brell,
                                                                     bool with_evaluation, std::uint32_t threads) {
  auto out = brell ? std::expected<nlohmann::json, std::string>(brell_statements(p)) : report_statements(config, p);
  if (!out || !with_evaluation) return out;
  auto how = explain(config, p, brell, threads);
  if (!how) return std::unexpected(how.error());
  out->update(*how);
  if (auto planned = add_plans(config, *out); !planned) return std::unexpected(planned.error());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::string config_path;
  tessaro::db::QueryParams p;
  std::optional<std::string> order_by, by_usage, by_fault;
  unsigned percentage = 90;
  unsigned threshold = 1;
  bool brell = false;
  bool want_explain = false;
  bool all_servers = false;
  bool floor = false;
  bool floor_columns = false;
  std::uint32_t threads = 1;

  CLI::App app{"Prints the statements of one QEX report on a statistics database"};
  auto* db_opt = app.add_option("--db", path, "SQLite statistics file");
  auto* config_opt = app.add_option("--config", config_path, "configuration file naming the database instead");
  db_opt->excludes(config_opt);
  auto* server_opt = app.add_option("--server-id", p.server_id, "server id");
  app.add_option("--from", p.from, "window start, epoch seconds (inclusive)")->required();
  app.add_option("--to", p.to, "window end, epoch seconds (exclusive)")->required();
  app.add_option("--id", p.id, "account id: the history statement instead of the summary");
  app.add_option("--time-unit", p.time_unit, "bucket width in seconds")->capture_default_str();
  app.add_option("--order-by", order_by, "sort field, as the program's --order-by");
  auto* limit_opt = app.add_option("--limit", p.limit, "row limit, 0 for none (--all-servers: the program's 10)")
                        ->capture_default_str();
  app.add_option("--by-usage", by_usage, "usage filter resource");
  app.add_option("--percentage", percentage, "usage filter percentage")->capture_default_str();
  app.add_option("--by-fault", by_fault, "fault filter resource");
  app.add_option("--threshold", threshold, "fault filter threshold")->capture_default_str();
  app.add_flag("--brell", brell, "the brell sample statement of the window (all accounts, or --id)");
  app.add_flag("--all-servers", all_servers, "the fleet report's statements (every server)")->excludes(server_opt);
  app.add_option("--threads", threads, "--explain: the report_threads value to run with (0: the program's choice)")
      ->capture_default_str();
  app.add_flag("--floor", floor, "instead, a summary's floor: SUM(cpu) over each range its in-process scans read");
  app.add_flag("--floor-columns", floor_columns,
               "instead, every column a summary's in-process scans read, read by the engine over the same ranges");
  app.add_flag("--explain", want_explain,
               "also run the report as the program does: computed in-process or by the statements, and why");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) { return app.exit(e) == 0 ? 0 : 2; }
  // The program's own reading of the choices.
  const auto filters = tessaro::cli::parse_filters(by_usage, percentage, by_fault, threshold);
  if (!filters) return fail(filters.error());
  const auto order = tessaro::cli::parse_order(order_by, by_fault);
  if (!order) return fail(order.error());
  p.order_by = order->key;
  p.by_usage = filters->usage;
  p.by_fault = filters->faults;

  if (!all_servers && server_opt->count() == 0) return fail("one of --server-id or --all-servers is required");
  if (brell && !want_explain) return print_json(brell_statements(p));
  auto config = config_for(path, config_path);
  if (!config) return fail(config.error());
  if (all_servers) {
    const tessaro::db::FleetParams f{.from = p.from,
                                     .to = p.to,
                                     .order_by = p.order_by,
                                     .by_usage = p.by_usage,
                                     .by_fault = p.by_fault,
                                     .near_ratio = static_cast<double>(percentage) / 100.0,
                                     // As the program cuts the fleet's accounts without --limit.
                                     .limit = limit_opt->count() > 0 ? p.limit : tessaro::cli::kFleetTopAccounts,
                                     .uid_ceiling = tessaro::core::AccountIds(*config).uid_ceiling()};
    auto out = fleet_statements(*config, f);
    if (out && want_explain) {
      if (auto planned = add_plans(*config, *out); !planned) return fail(planned.error());
    }
    return out ? print_json(*out) : fail(out.error());
  }
  auto out = floor || floor_columns ? floor_statements(*config, p, floor_columns)
                                    : statements_and_evaluation(*config, p, brell, want_explain, threads);
  return out ? print_json(*out) : fail(out.error());
}
