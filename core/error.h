// StatsError: the closed set of error kinds of the configuration, database and account layers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace tessaro::core {

/// An operating-system I/O error: the errno (0 when the error is not an OS error) and its text.
struct IoError {
  int code = 0;
  std::string text;  // "No such file or directory (os error 2)" or a plain description

  static IoError from_errno(int code);
  static IoError custom(std::string text);
};

/// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int code);

/// One payload type per kind, in declaration order. Parse, Plugin, PluginTimeout,
/// DbSchemaFailure, UnsupportedQexVersion, Chart and Migration are never raised here: they stay so
/// that the kinds and their message texts remain the ones the other statistics tools share.
namespace errors {
struct Config {
  std::string text;
};
struct Database {
  std::string text;
};
struct Io {
  IoError error;
};
struct Parse {
  std::string text;
};
struct Plugin {
  std::string plugin_name;
  std::string message;
};
struct PluginTimeout {
  std::string plugin_name;
  std::uint64_t timeout_secs = 0;
};
struct DbSchemaFailure {
  std::string plugin_name;
  std::string message;
};
struct UnsupportedQexVersion {
  std::uint32_t version = 0;
};
struct UserNotFound {
  std::string username;
};
struct UserLookupFailed {
  std::string username;
  std::int32_t errno_value = 0;
};
struct Chart {
  std::string text;
};
struct Migration {
  std::string text;
};
}  // namespace errors

/// The kind is the index of the payload in StatsError::Payload.
enum class ErrorKind {
  Config,
  Database,
  Io,
  Parse,
  Plugin,
  PluginTimeout,
  DbSchemaFailure,
  UnsupportedQexVersion,
  UserNotFound,
  UserLookupFailed,
  Chart,
  Migration,
};

class StatsError {
 public:
  using Payload = std::variant<errors::Config, errors::Database, errors::Io, errors::Parse, errors::Plugin,
                               errors::PluginTimeout, errors::DbSchemaFailure, errors::UnsupportedQexVersion,
                               errors::UserNotFound, errors::UserLookupFailed, errors::Chart, errors::Migration>;

  static StatsError config(std::string text) { return {errors::Config{std::move(text)}}; }
  static StatsError database(std::string text) { return {errors::Database{std::move(text)}}; }
  static StatsError io(IoError error) { return {errors::Io{std::move(error)}}; }
  static StatsError parse(std::string text) { return {errors::Parse{std::move(text)}}; }
  static StatsError plugin(std::string plugin_name, std::string message) {
    return {errors::Plugin{std::move(plugin_name), std::move(message)}};
  }
  static StatsError plugin_timeout(std::string plugin_name, std::uint64_t timeout_secs) {
    return {errors::PluginTimeout{std::move(plugin_name), timeout_secs}};
  }
  static StatsError db_schema_failure(std::string plugin_name, std::string message) {
    return {errors::DbSchemaFailure{std::move(plugin_name), std::move(message)}};
  }
  static StatsError unsupported_qex_version(std::uint32_t version) { return {errors::UnsupportedQexVersion{version}}; }
  static StatsError user_not_found(std::string username) { return {errors::UserNotFound{std::move(username)}}; }
  static StatsError user_lookup_failed(std::string username, std::int32_t err) {
    return {errors::UserLookupFailed{std::move(username), err}};
  }
  static StatsError chart(std::string text) { return {errors::Chart{std::move(text)}}; }
  static StatsError migration(std::string text) { return {errors::Migration{std::move(text)}}; }

  StatsError(Payload payload) : payload_(std::move(payload)) {}          // NOLINT(google-explicit-constructor)
  StatsError(IoError error) : payload_(errors::Io{std::move(error)}) {}  // NOLINT: I/O errors convert implicitly

  ErrorKind kind() const { return static_cast<ErrorKind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  /// The message of the kind's template with its payload filled in.
  std::string message() const;
  /// The underlying I/O error for Io, nothing for every other kind.
  std::optional<IoError> cause() const;
  /// What went wrong, for a person: a database's own text (the client's, or the program's plain
  /// words for a fault it recognises), the message for every other kind.
  std::string detail() const;
  /// Kind and named fields, for diagnostics only.
  std::string debug() const;

 private:
  Payload payload_;
};

template <class T>
using Result = std::expected<T, StatsError>;

/// An error of the run: a top-level message, optionally over the message of its cause.
/// Only the top-level message ever reaches the report.
struct RunError {
  std::string message;
  std::optional<std::string> cause;

  static RunError plain(std::string message) { return {std::move(message), std::nullopt}; }
  static RunError with_context(std::string context, std::string cause) {
    return {std::move(context), std::move(cause)};
  }
  /// The context line over what `error` says went wrong.
  static RunError over(std::string context, const StatsError& error) { return {std::move(context), error.detail()}; }
};

template <class T>
using RunResult = std::expected<T, RunError>;

}  // namespace tessaro::core
