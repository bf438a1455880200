// The interface between the executable and a loadable backend module (MySQL, PostgreSQL).
// Modules are built by this project with the same compiler and library, so C++ types cross it.
// Also the two wrappers every module shares: the entry point's body and the guarded query.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "core/config.h"
#include "db/engine/connection_url.h"
#include "db/engine/database.h"

namespace tessaro::db {

struct ModuleOpenResult {
  std::unique_ptr<Backend> backend;  // set on success
  std::string error;                 // masked client error text on failure
};

/// Signature of the entry point every module exports as kModuleEntryPoint.
using ModuleOpenFn = void (*)(const core::StatsConfig& config, ModuleOpenResult& out);

// The entry point's name carries a fingerprint of the headers whose types cross the boundary
// (set by the build), so a module built against other definitions is refused as having no
// entry point instead of being called with mismatched types.
#ifndef TESSARO_BACKEND_ABI
#error "TESSARO_BACKEND_ABI must be defined by the build"
#endif
#define TESSARO_PASTE2(a, b) a##b
#define TESSARO_PASTE(a, b) TESSARO_PASTE2(a, b)
#define TESSARO_STRINGIFY2(a) #a
#define TESSARO_STRINGIFY(a) TESSARO_STRINGIFY2(a)
/// The exported entry point of a module: `extern "C" void TESSARO_MODULE_ENTRY(config, out)`.
#define TESSARO_MODULE_ENTRY TESSARO_PASTE(tessaro_open_backend_, TESSARO_BACKEND_ABI)

inline constexpr const char* kModuleEntryPoint = TESSARO_STRINGIFY(TESSARO_MODULE_ENTRY);

/// The body of a module's entry point: stores what open() gives (an expected backend or error
/// text) in out. An exception must not cross into the executable, so it becomes the error text.
template <class Open>
void fill_open_result(ModuleOpenResult& out, Open&& open) {
  try {
    auto opened = std::forward<Open>(open)();
    if (opened) out.backend = std::move(*opened);
    else out.error = std::move(opened.error());
  } catch (const std::exception& e) { out.error = e.what(); } catch (...) {
    out.error = "unexpected failure while connecting";
  }
}

/// Runs one statement through run(). Server texts may quote the statement, so a URL in a
/// failure text must not show its password; an exception becomes its message.
template <class Run>
std::expected<ResultSet, std::string> guarded_query(Run&& run) {
  try {
    auto rows = std::forward<Run>(run)();
    if (!rows) return std::unexpected(mask_credentials(rows.error()));
    return rows;
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

}  // namespace tessaro::db
