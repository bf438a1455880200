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
    rows.push_value(std::string(sql));
    rows.push_value(std::to_string(params.size()));
    return rows;
  }
};

}  // namespace

extern "C" void tessaro_open_backend(const tessaro::core::StatsConfig& config, tessaro::db::ModuleOpenResult& out) {
  if (config.connect_string == "refuse") {
    out.error = "Access denied for mysql://admin:hunter2@db.example/stats";
  } else if (config.connect_string == "throw") {
    throw std::runtime_error("failed at postgres://admin:hunter2@db.example/stats");
  } else if (config.connect_string != "silent") {
    out.backend = std::make_unique<EchoBackend>();
  }
}
