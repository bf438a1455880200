// StatsDb lifetime, open_database for the three backends, and fetch_rows.
#include "db/engine/database.h"

#include <chrono>
#include <climits>
#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/diag.h"
#include "db/engine/connection_url.h"
#include "db/engine/module_loader.h"
#include "db/engine/sqlite_backend.h"

namespace tessaro::db {
namespace {

constexpr const char* kConnectContext = "Failed to connect to database";

core::RunError connect_error(std::string_view client_text) {
  return core::RunError::over(kConnectContext, core::StatsError::database(mask_credentials(client_text)));
}

// On SQLite the only wait is for the file's lock, held by other readers' runs and the commit
// waiting behind them: as long as a statement may take on a server.
SqliteOptions sqlite_options(const core::StatsConfig& config) {
  if (config.report_statement_timeout == 0) return SqliteOptions{std::chrono::milliseconds(INT_MAX)};
  return SqliteOptions{std::chrono::seconds(config.report_statement_timeout)};
}

}  // namespace

StatsDb::StatsDb(DbType type, std::unique_ptr<Backend> backend, std::shared_ptr<void> module)
    : type_(type), backend_(std::move(backend)), module_(std::move(module)) {}

StatsDb::StatsDb(StatsDb&&) noexcept = default;

StatsDb& StatsDb::operator=(StatsDb&& other) noexcept {
  if (this != &other) {
    type_ = other.type_;
    backend_ = std::move(other.backend_);  // the old backend goes while its module is still loaded
    module_ = std::move(other.module_);
  }
  return *this;
}

StatsDb::~StatsDb() {
  // Members die in reverse order, which would unload a module before its backend: end the
  // backend first.
  backend_.reset();
  module_.reset();
}

core::RunResult<StatsDb> open_database_with_modules(const core::StatsConfig& config,
                                                    const std::filesystem::path& directory) {
  try {
    if (config.db_type == DbType::Sqlite) {
      auto backend = SqliteBackend::open(config.sqlite_db_path, sqlite_options(config));
      if (!backend) return std::unexpected(connect_error(backend.error()));
      return StatsDb(DbType::Sqlite, std::move(*backend));
    }
    auto db = open_module_backend(config, directory);
    if (!db) return std::unexpected(connect_error(db.error()));
    return std::move(*db);
  } catch (const std::bad_alloc&) {
    throw;  // the process's failure, not the database's
  } catch (const std::exception& e) { return std::unexpected(connect_error(e.what())); }
}

core::RunResult<StatsDb> open_database(const core::StatsConfig& config) {
  if (config.db_type == DbType::Sqlite) return open_database_with_modules(config, {});
  auto directory = module_directory();
  if (!directory) return std::unexpected(connect_error(directory.error()));
  return open_database_with_modules(config, *directory);
}

namespace {

// Runs one statement through run(); a failure (an exception included) is logged with the
// statement and becomes a Database error.
template <class T, class Run>
core::Result<T> run_statement_guarded(std::string_view sql, Run&& run) {
  std::expected<T, std::string> outcome;
  try {
    outcome = std::forward<Run>(run)();
  } catch (const std::bad_alloc&) { throw; } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  if (!outcome) {
    core::diag(core::DiagLevel::Debug, fmt::format("SQL query failed: {}: {}", outcome.error(), sql));
    return std::unexpected(core::StatsError::database(std::move(outcome.error())));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace

core::Result<ResultSet> fetch_rows(StatsDb& db, std::string_view sql, std::span<const SqlParam> params) {
  return run_statement_guarded<ResultSet>(sql, [&] { return db.backend().query(sql, params); });
}

core::Result<void> stream_rows(StatsDb& db, std::string_view sql, std::span<const SqlParam> params, RowSink& sink) {
  return run_statement_guarded<void>(sql, [&] { return db.backend().query_rows(sql, params, sink); });
}

}  // namespace tessaro::db
