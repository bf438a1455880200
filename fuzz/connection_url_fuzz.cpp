// Fuzz target: the fields the backends take as keywords from the configured connection string
// and database name, and the masking of passwords in error texts.
// Byte 0 picks the server type; the rest is connect_string, NUL, db_name, NUL, an error text.
#include "db/engine/connection_url.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

// The password the connection string carries: after the first ':' of what precedes the last '@'.
std::optional<std::string> password_of(std::string_view connect_string) {
  const auto at = connect_string.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view credentials = connect_string.substr(0, at);
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::string();
  return std::string(credentials.substr(colon + 1));
}

void check_fields(const core::StatsConfig& config) {
  const auto password = password_of(config.connect_string);
  // The keywords carry the password exactly as written.
  const auto fields = db::connection_parts(config);
  if (fields && password) expect(fields->password == *password, "password changed on the way to the keywords", "");
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 1) return 0;
  const auto words = fuzz::split_words(fuzz::as_text(data + 1, size - 1), 3);
  core::StatsConfig config;
  config.db_type = (data[0] & 1) != 0 ? core::DbType::Mysql : core::DbType::Postgres;
  config.connect_string = words[0];
  if (words.size() > 1) config.db_name = words[1];
  fuzz::check_fields(config);
  if (words.size() > 2) {
    const std::string once = db::mask_credentials(words[2]);
    fuzz::expect(db::mask_credentials(once) == once, "masking a masked text changed it", once);
  }
  return 0;
}
