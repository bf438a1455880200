// The interface between the executable and a loadable backend module (MySQL, PostgreSQL).
// Modules are built by this project with the same compiler and library, so C++ types cross it.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "db/engine/database.h"

namespace tessaro::db {

struct ModuleOpenResult {
  std::unique_ptr<Backend> backend;  // set on success
  std::string error;                 // masked client error text on failure
};

/// Signature of the entry point every module exports as kModuleEntryPoint.
using ModuleOpenFn = void (*)(const core::StatsConfig& config, ModuleOpenResult& out);

inline constexpr const char* kModuleEntryPoint = "tessaro_open_backend";
inline constexpr const char* kMysqlModuleName = "libtessaro-backend-mysql.so";
inline constexpr const char* kPostgresModuleName = "libtessaro-backend-postgresql.so";

}  // namespace tessaro::db
