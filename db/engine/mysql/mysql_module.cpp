// Entry point of the loadable MySQL backend module, and the client library's set-up and end.
#include <mysql.h>

#include "db/engine/backend_module.h"
#include "db/engine/mysql/mysql_backend.h"

namespace {

// The client library keeps what it sets up once (its plugins, character sets) in its own globals.
// Unloading the module unloads the library too, so that set-up is ended first: otherwise its
// memory is left behind unreachable, which leak checkers report on every run.
struct ClientLibrary {
  ClientLibrary() { mysql_library_init(0, nullptr, nullptr); }
  ~ClientLibrary() { mysql_library_end(); }
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;
};
const ClientLibrary client_library;

}  // namespace

extern "C" __attribute__((visibility("default"))) void TESSARO_MODULE_ENTRY(const tessaro::core::StatsConfig& config,
                                                                            tessaro::db::ModuleOpenResult& out) {
  static_assert(std::is_same_v<decltype(&TESSARO_MODULE_ENTRY), tessaro::db::ModuleOpenFn>);
  tessaro::db::fill_open_result(out, [&] { return tessaro::db::mysql::open_mysql(config); });
}
