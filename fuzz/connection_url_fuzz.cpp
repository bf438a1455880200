// Fuzz target: the connection URL built from the configured connection string and database
// name, its splitting back into fields, the fields the backends take as keywords, and the masking
// of passwords in error texts.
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

void check_url(const core::StatsConfig& config) {
  const std::string url = db::build_connection_url(config);
  const auto password = password_of(config.connect_string);
  const auto parts = db::parse_connection_url(url);
  if (parts && password) expect(parts->password == *password, "password changed on the way through the URL", url);
  // The keywords carry the password exactly as written.
  const auto fields = db::connection_parts(config);
  if (fields && password) expect(fields->password == *password, "password changed on the way to the keywords", url);
  const std::string masked = db::mask_credentials(url);
  if (password) {
    // The built URL is "scheme://user:password@..." and the user holds no ':'.
    const auto colon = url.find(':', url.find("://") + 3);
    expect(masked.starts_with(url.substr(0, colon + 1) + "***@"), "password left in clear", masked);
  }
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
  fuzz::check_url(config);
  if (words.size() > 2) {
    const std::string once = db::mask_credentials(words[2]);
    fuzz::expect(db::mask_credentials(once) == once, "masking a masked text changed it", once);
  }
  return 0;
}
