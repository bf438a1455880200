// Entry point of the loadable PostgreSQL backend module.
#include <exception>

#include "db/engine/backend_module.h"
#include "db/engine/postgres/postgres_backend.h"

extern "C" __attribute__((visibility("default"))) void tessaro_open_backend(
    const tessaro::core::StatsConfig& config, tessaro::db::ModuleOpenResult& out) {
  static_assert(std::is_same_v<decltype(&tessaro_open_backend), tessaro::db::ModuleOpenFn>);
  try {
    auto opened = tessaro::db::postgres::open_postgres(config);
    if (opened)
      out.backend = std::move(*opened);
    else
      out.error = std::move(opened.error());
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unexpected failure while connecting";
  }
}
