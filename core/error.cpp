// StatsError construction and message templates.
#include "core/error.h"

#include <cstring>
#include <fmt/format.h>

namespace tessaro::core {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

IoError IoError::from_errno(int code) { return IoError{code, os_error_text(code)}; }
IoError IoError::custom(std::string text) { return IoError{0, std::move(text)}; }

StatsError::StatsError(ErrorKind kind, std::string text, std::string text2, std::int64_t number)
    : kind_(kind), text_(std::move(text)), text2_(std::move(text2)), number_(number) {}

StatsError::StatsError(IoError error) : kind_(ErrorKind::Io), text_(error.text), io_(std::move(error)) {}

StatsError StatsError::config(std::string text) { return {ErrorKind::Config, std::move(text)}; }
StatsError StatsError::database(std::string text) { return {ErrorKind::Database, std::move(text)}; }
StatsError StatsError::io(IoError error) { return StatsError(std::move(error)); }
StatsError StatsError::parse(std::string text) { return {ErrorKind::Parse, std::move(text)}; }
StatsError StatsError::plugin(std::string plugin_name, std::string message) {
  return {ErrorKind::Plugin, std::move(plugin_name), std::move(message)};
}
StatsError StatsError::plugin_timeout(std::string plugin_name, std::uint64_t timeout_secs) {
  return {ErrorKind::PluginTimeout, std::move(plugin_name), {}, static_cast<std::int64_t>(timeout_secs)};
}
StatsError StatsError::db_schema_failure(std::string plugin_name, std::string message) {
  return {ErrorKind::DbSchemaFailure, std::move(plugin_name), std::move(message)};
}
StatsError StatsError::unsupported_qex_version(std::uint32_t version) {
  return {ErrorKind::UnsupportedQexVersion, {}, {}, version};
}
StatsError StatsError::user_not_found(std::string username) {
  return {ErrorKind::UserNotFound, std::move(username)};
}
StatsError StatsError::user_lookup_failed(std::string username, std::int32_t err) {
  return {ErrorKind::UserLookupFailed, std::move(username), {}, err};
}
StatsError StatsError::chart(std::string text) { return {ErrorKind::Chart, std::move(text)}; }
StatsError StatsError::migration(std::string text) { return {ErrorKind::Migration, std::move(text)}; }

std::string StatsError::message() const {
  switch (kind_) {
    case ErrorKind::Config: return "Configuration error: " + text_;
    case ErrorKind::Database: return "Database error: " + text_;
    case ErrorKind::Io: return "IO error: " + text_;
    case ErrorKind::Parse: return "Parse error: " + text_;
    case ErrorKind::Plugin: return fmt::format("Plugin error: {}: {}", text_, text2_);
    case ErrorKind::PluginTimeout:
      return fmt::format("Plugin timeout: {} exceeded {}s", text_, static_cast<std::uint64_t>(number_));
    case ErrorKind::DbSchemaFailure: return fmt::format("Plugin {} hit DB schema error: {}", text_, text2_);
    case ErrorKind::UnsupportedQexVersion: return fmt::format("QEX version {} not supported", number_);
    case ErrorKind::UserNotFound: return "User not found: " + text_;
    case ErrorKind::UserLookupFailed: return fmt::format("User lookup failed for {}: errno {}", text_, number_);
    case ErrorKind::Chart: return "Chart error: " + text_;
    case ErrorKind::Migration: return "Migration error: " + text_;
  }
  return {};
}

std::optional<IoError> StatsError::cause() const { return io_; }

std::string StatsError::debug() const {
  switch (kind_) {
    case ErrorKind::Config: return fmt::format("Config({:?})", text_);
    case ErrorKind::Database: return fmt::format("Database({:?})", text_);
    case ErrorKind::Io: return fmt::format("Io({:?})", text_);
    case ErrorKind::Parse: return fmt::format("Parse({:?})", text_);
    case ErrorKind::Plugin: return fmt::format("Plugin {{ plugin_name: {:?}, message: {:?} }}", text_, text2_);
    case ErrorKind::PluginTimeout:
      return fmt::format("PluginTimeout {{ plugin_name: {:?}, timeout_secs: {} }}", text_, number_);
    case ErrorKind::DbSchemaFailure:
      return fmt::format("DbSchemaFailure {{ plugin_name: {:?}, message: {:?} }}", text_, text2_);
    case ErrorKind::UnsupportedQexVersion: return fmt::format("UnsupportedQexVersion {{ version: {} }}", number_);
    case ErrorKind::UserNotFound: return fmt::format("UserNotFound({:?})", text_);
    case ErrorKind::UserLookupFailed:
      return fmt::format("UserLookupFailed {{ username: {:?}, errno: {} }}", text_, number_);
    case ErrorKind::Chart: return fmt::format("Chart({:?})", text_);
    case ErrorKind::Migration: return fmt::format("Migration({:?})", text_);
  }
  return {};
}

}  // namespace tessaro::core
