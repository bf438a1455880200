// Backend module loading: dlopen of a fixed file name in a fixed directory, one entry point.
#include "db/engine/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "db/engine/backend_module.h"
#include "db/engine/connection_url.h"

#ifndef TESSARO_MODULE_RELDIR
#error "TESSARO_MODULE_RELDIR must name the module directory relative to the executable's directory"
#endif

namespace tessaro::db {
namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::expected<std::filesystem::path, std::string> module_directory() {
  char buffer[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) {
    const int code = size < 0 ? errno : ENAMETOOLONG;
    return std::unexpected("Cannot locate the executable: " + core::os_error_text(code));
  }
  const std::filesystem::path exe(std::string(buffer, static_cast<std::size_t>(size)));
  return (exe.parent_path() / TESSARO_MODULE_RELDIR).lexically_normal();
}

std::string_view module_file_name(core::DbType type) { return core::backend_kind(type).module_file; }

std::expected<StatsDb, std::string> open_module_backend(const core::StatsConfig& config,
                                                        const std::filesystem::path& directory) {
  const std::string_view name = module_file_name(config.db_type);
  if (name.empty()) return std::unexpected("No backend module for this database type");
  const std::string path = (directory / name).string();

  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected("Cannot load backend module: " + last_dl_error());
  // The backend's code lives in the module: StatsDb releases the backend before this handle.
  std::shared_ptr<void> module(handle, [](void* h) { dlclose(h); });

  dlerror();
  void* symbol = dlsym(handle, kModuleEntryPoint);
  if (symbol == nullptr) {
    return std::unexpected(fmt::format("Backend module {} has no entry point {}", path, kModuleEntryPoint));
  }
  auto open = reinterpret_cast<ModuleOpenFn>(symbol);

  ModuleOpenResult result;
  try {
    open(config, result);
  } catch (const std::exception& e) { return std::unexpected(mask_credentials(e.what())); } catch (...) {
    return std::unexpected(fmt::format("Backend module {} failed", path));
  }
  if (!result.backend) {
    if (result.error.empty()) return std::unexpected(fmt::format("Backend module {} returned no connection", path));
    return std::unexpected(mask_credentials(result.error));
  }
  return StatsDb(config.db_type, std::move(result.backend), std::move(module));
}

}  // namespace tessaro::db
