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
  static StatsError config(std::string text);
  static StatsError database(std::string text);
  static StatsError io(IoError error);
  static StatsError parse(std::string text);
  static StatsError plugin(std::string plugin_name, std::string message);
  static StatsError plugin_timeout(std::string plugin_name, std::uint64_t timeout_secs);
  static StatsError db_schema_failure(std::string plugin_name, std::string message);
  static StatsError unsupported_qex_version(std::uint32_t version);
  static StatsError user_not_found(std::string username);
  static StatsError user_lookup_failed(std::string username, std::int32_t err);
  static StatsError chart(std::string text);
  static StatsError migration(std::string text);

  StatsError(IoError error);  // NOLINT(google-explicit-constructor): I/O errors convert implicitly

  ErrorKind kind() const { return kind_; }
  /// The message of the kind's template with its payload filled in.
  std::string message() const;
  /// The underlying I/O error for Io, nothing for every other kind.
  std::optional<IoError> cause() const;
  /// Kind and named fields, for diagnostics only.
  std::string debug() const;

 private:
  StatsError(ErrorKind kind, std::string text, std::string text2 = {}, std::int64_t number = 0);

  ErrorKind kind_;
  std::string text_;   // the single payload, or the first named field
  std::string text2_;  // second text field (Plugin/DbSchemaFailure message)
  std::int64_t number_ = 0;  // timeout_secs, version or errno
  std::optional<IoError> io_;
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
};

template <class T>
using RunResult = std::expected<T, RunError>;

}  // namespace tessaro::core
