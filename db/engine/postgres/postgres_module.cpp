// Entry point of the loadable PostgreSQL backend module.
#include "db/engine/backend_module.h"
#include "db/engine/postgres/postgres_backend.h"

// Runs open_postgres on the caller's config with its default connect budget and silence limits,
// and passes the outcome to out through fill_open_result.
extern "C" __attribute__((visibility("default"))) void TESSARO_MODULE_ENTRY(const tessaro::core::StatsConfig& config,
                                                                            tessaro::db::ModuleOpenResult& out) {
  // Stops the build if this signature drifts from the function type ModuleOpenFn names.
  static_assert(std::is_same_v<decltype(&TESSARO_MODULE_ENTRY), tessaro::db::ModuleOpenFn>);
  tessaro::db::fill_open_result(out, [&] { return tessaro::db::postgres::open_postgres(config); });
}
