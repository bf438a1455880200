// StatsError message templates and debug rendering, one case per payload type.
#include "core/error.h"

#include <cstring>
#include <fmt/format.h>

namespace tessaro::core {
namespace {

// Merges the call operators of several lambdas into one visitor, so std::visit picks the lambda by
// payload type. An alternative that no lambda accepts does not compile, which means a new error
// kind needs a case in both message() and debug().
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The result owns its characters: the text is copied while buf is still alive, so nothing returned
// points into it.
std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

// Takes the code as an argument because later library calls may overwrite errno; callers pass the
// value they saved.
IoError IoError::from_errno(int code) { return IoError{code, os_error_text(code)}; }
// The text is kept as given, without the "(os error N)" suffix that from_errno adds.
IoError IoError::custom(std::string text) { return IoError{0, std::move(text)}; }

std::string StatsError::message() const {
  using namespace errors;
  return std::visit(
      Overloaded{
          [](const Config& e) { return "Configuration error: " + e.text; },
          [](const Database& e) { return "Database error: " + e.text; },
          [](const Io& e) { return "IO error: " + e.error.text; },
          [](const Parse& e) { return "Parse error: " + e.text; },
          [](const Plugin& e) { return fmt::format("Plugin error: {}: {}", e.plugin_name, e.message); },
          [](const PluginTimeout& e) {
            return fmt::format("Plugin timeout: {} exceeded {}s", e.plugin_name, e.timeout_secs);
          },
          [](const DbSchemaFailure& e) {
            return fmt::format("Plugin {} hit DB schema error: {}", e.plugin_name, e.message);
          },
          [](const UnsupportedQexVersion& e) { return fmt::format("QEX version {} not supported", e.version); },
          [](const UserNotFound& e) { return "User not found: " + e.username; },
          [](const UserLookupFailed& e) {
            // The number is printed as it is, not turned into system text, so a value that is no
            // real errno still renders: -1 gives "errno -1".
            return fmt::format("User lookup failed for {}: errno {}", e.username, e.errno_value);
          },
          [](const Chart& e) { return "Chart error: " + e.text; },
          [](const Migration& e) { return "Migration error: " + e.text; },
      },
      payload_);
}

std::string StatsError::detail() const {
  if (const auto* db = std::get_if<errors::Database>(&payload_)) return db->text;
  return message();
}

// get_if yields null unless the payload is Io, so the other kinds fall through to nullopt. The
// IoError is returned as a copy and stays valid after this object is gone.
std::optional<IoError> StatsError::cause() const {
  if (const auto* io = std::get_if<errors::Io>(&payload_)) return io->error;
  return std::nullopt;
}

// {:?} quotes a string and escapes its control characters, so a line break inside a text stays on
// one line of output; doubled braces print as single ones. The Io case shows only the text, where
// from_errno has already put the code.
std::string StatsError::debug() const {
  using namespace errors;
  return std::visit(
      Overloaded{
          [](const Config& e) { return fmt::format("Config({:?})", e.text); },
          [](const Database& e) { return fmt::format("Database({:?})", e.text); },
          [](const Io& e) { return fmt::format("Io({:?})", e.error.text); },
          [](const Parse& e) { return fmt::format("Parse({:?})", e.text); },
          [](const Plugin& e) {
            return fmt::format("Plugin {{ plugin_name: {:?}, message: {:?} }}", e.plugin_name, e.message);
          },
          [](const PluginTimeout& e) {
            return fmt::format("PluginTimeout {{ plugin_name: {:?}, timeout_secs: {} }}", e.plugin_name,
                               e.timeout_secs);
          },
          [](const DbSchemaFailure& e) {
            return fmt::format("DbSchemaFailure {{ plugin_name: {:?}, message: {:?} }}", e.plugin_name, e.message);
          },
          [](const UnsupportedQexVersion& e) {
            return fmt::format("UnsupportedQexVersion {{ version: {} }}", e.version);
          },
          [](const UserNotFound& e) { return fmt::format("UserNotFound({:?})", e.username); },
          [](const UserLookupFailed& e) {
            return fmt::format("UserLookupFailed {{ username: {:?}, errno: {} }}", e.username, e.errno_value);
          },
          [](const Chart& e) { return fmt::format("Chart({:?})", e.text); },
          [](const Migration& e) { return fmt::format("Migration({:?})", e.text); },
      },
      payload_);
}

}  // namespace tessaro::core

namespace tessaro::core {
// kind() casts the variant's index straight to ErrorKind, so both lists must keep the same length
// and order. Migration has to stay the last enumerator: its value 11 plus 1 matches the 12 payload
// types.
static_assert(std::variant_size_v<StatsError::Payload> == static_cast<std::size_t>(ErrorKind::Migration) + 1,
              "one payload type per error kind, in the kinds' order");
// The count cannot notice entries that swapped places, so this also pins one position near the
// end: index 9 must hold UserLookupFailed.
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(ErrorKind::UserLookupFailed), StatsError::Payload>,
              errors::UserLookupFailed>);
}  // namespace tessaro::core
