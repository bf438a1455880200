// A backend module for the loader tests: answers every statement with its own text and parameter
// count, and fails to open for chosen connect strings.
#include <stdexcept>

#include "db/engine/backend_module.h"

namespace {

class EchoBackend final : public tessaro::db::Backend {
 public:
  std::expected<tessaro::db::ResultSet, std::string> query(std::string_view sql,
                                                           std::span<const tessaro::db::SqlParam> params) override {
    if (sql == "fail") return std::unexpected(std::string("echo failure"));
    if (sql == "throw") throw std::runtime_error("echo exception");
    tessaro::db::ResultSet rows({"sql", "params"});
    // Written by hand: std::to_string would add a unique symbol, which keeps a module mapped
    // after dlclose and would hide an unload-order fault from the tests.
    const char count = static_cast<char>('0' + params.size() % 10);
    if (!rows.push_value(sql) || !rows.push_value(std::string_view(&count, 1)))
      return std::unexpected(std::string(tessaro::db::kResultTooLarge));
    return rows;
  }
};

}  // namespace

extern "C" void TESSARO_MODULE_ENTRY(const tessaro::core::StatsConfig& config, tessaro::db::ModuleOpenResult& out) {
  if (config.connect_string == "refuse") {
    out.error = "Access denied for mysql://admin:hunter2@db.example/stats";
  } else if (config.connect_string == "throw") {
    throw std::runtime_error("failed at postgres://admin:hunter2@db.example/stats");
  } else if (config.connect_string != "silent") {
    out.backend = std::make_unique<EchoBackend>();
  }
}
