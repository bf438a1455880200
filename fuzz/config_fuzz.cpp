// Fuzz target: the configuration file's text, and the connection's fields taken from what it sets.
#include "core/config.h"
#include "db/engine/connection_url.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  const auto config = core::parse_config_text(fuzz::as_text(data, size));
  if (!config) {
    fuzz::expect(config.error().kind() == core::ErrorKind::Config, "not a configuration error");
    fuzz::expect(!config.error().message().empty(), "configuration error without a text");
    return 0;
  }
  fuzz::expect(config->interval > 0 && config->timeout > 0 && config->aggregation_period > 0,
               "a zero interval, timeout or aggregation period was accepted");
  if (config->db_type != core::DbType::Sqlite) {
    const auto fields = db::connection_parts(*config);
    if (fields) fuzz::expect(!fields->host.empty(), "fields without a host");
  }
  return 0;
}
