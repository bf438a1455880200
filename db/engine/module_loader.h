// Loading of the MySQL and PostgreSQL backend modules from the directory fixed relative to the
// executable, and opening their backend.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "db/engine/database.h"

namespace tessaro::db {

/// The executable's own directory joined with the module directory fixed at build time. Never
/// taken from the environment or the current directory.
std::expected<std::filesystem::path, std::string> module_directory();

/// The module file name of a database type (empty for one linked into the program).
std::string_view module_file_name(core::DbType type);

/// Loads the module of config.db_type from `directory` and opens one connection through it. The
/// error names what failed: the module file, its entry point, or the client's (masked) text.
std::expected<StatsDb, std::string> open_module_backend(const core::StatsConfig& config,
                                                        const std::filesystem::path& directory);

/// open_database with the module directory given: open_database passes module_directory();
/// tests pass a directory of their own.
core::RunResult<StatsDb> open_database_with_modules(const core::StatsConfig& config,
                                                    const std::filesystem::path& directory);

}  // namespace tessaro::db
