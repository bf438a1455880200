// The configuration file: location with its ".readonly" fallback, line syntax and value rules.
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/diag.h"
#include "core/numbers.h"
#include "core/posix.h"
#include "core/system_paths.h"
#include "core/text.h"

namespace tessaro::core {
namespace {

// Upper-cases for comparison with an ASCII word. Besides ASCII letters, only these characters
// upper-case to pure ASCII (long s, dotless i, Latin ligatures); anything else cannot match.
std::string upper_for_match(std::string_view s) {
  std::string out;
  // Enough for any input: each replacement is no longer than the bytes it stands for, two bytes
  // giving one letter and three giving two or three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto rest = s.substr(i);
    if (rest.starts_with("\xC5\xBF")) {
      out += 'S';
      ++i;
    }  // U+017F
    else if (rest.starts_with("\xC4\xB1")) {
      out += 'I';
      ++i;
    }  // U+0131
    else if (rest.starts_with("\xEF\xAC") && rest.size() >= 3 && static_cast<unsigned char>(rest[2]) >= 0x80 &&
             static_cast<unsigned char>(rest[2]) <= 0x86) {
      static constexpr const char* kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      out += kLigatures[static_cast<unsigned char>(rest[2]) - 0x80];  // U+FB00..U+FB06
      i += 2;
    } else {
      // Other bytes are copied as they are, so a remaining non-ASCII character keeps its high
      // bytes and the result cannot equal an ASCII word.
      const char c = s[i];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
  }
  return out;
}

template <std::size_t N>
bool upper_is_one_of(std::string_view value, const std::array<std::string_view, N>& words) {
  const std::string up = upper_for_match(value);
  for (auto w : words)
    if (up == w) return true;
  return false;
}

// Only these words switch a flag on; "on" and an empty value give false.
bool yes_set(std::string_view v) {
  return upper_is_one_of(v, std::array<std::string_view, 4>{"Y", "1", "YES", "TRUE"});
}
// The reverse of yes_set: whatever is not listed counts as true, so an empty value, "off" and "F"
// leave the flag on.
bool short_no_set(std::string_view v) {
  return !upper_is_one_of(v, std::array<std::string_view, 4>{"FALSE", "NO", "N", "0"});
}
// Also takes "F" and "OFF" as false. The match is on the whole word, so "nope" is still true.
bool long_no_set(std::string_view v) {
  return !upper_is_one_of(v, std::array<std::string_view, 6>{"0", "F", "N", "NO", "OFF", "FALSE"});
}

// The first max_chars code points of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls just before a lead byte and
    // never splits a character. With a limit of 255, 254 letters and one two-byte character keep
    // 256 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max_chars) return s.substr(0, i);
    ++count;
  }
  return s;
}

// Applies one value; a failed value yields the message. The key names the number in messages.
using Apply = std::optional<std::string> (*)(StatsConfig&, std::string_view key, std::string_view value);

template <class T>
std::optional<T> parse_unsigned(std::string_view v) {
  auto n = parse_u64(v);
  // Parsed at 64 bits and then checked against the narrower type, so 4294967296 for a 32-bit field
  // is refused instead of wrapping to 0.
  if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

template <class T>
std::optional<T> parse_signed(std::string_view v) {
  auto n = parse_i64(v);
  if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

template <auto Member>
std::optional<std::string> unsigned_rule(StatsConfig& c, std::string_view key, std::string_view v) {
  using T = std::remove_reference_t<decltype(c.*Member)>;
  // The accepted range follows the type of the field, so changing that type in StatsConfig changes
  // which values fail. Zero passes here; parse_config_text refuses it for some keys at the end.
  auto n = parse_unsigned<T>(v);
  if (!n) return fmt::format("Invalid {}: {}", key, v);
  c.*Member = *n;
  return std::nullopt;
}

// Clamping to [Lo, Hi] comes after a successful parse in the field's own range.
template <auto Member, auto Lo, auto Hi>
std::optional<std::string> signed_rule(StatsConfig& c, std::string_view key, std::string_view v) {
  using T = std::remove_reference_t<decltype(c.*Member)>;
  auto n = parse_signed<T>(v);
  if (!n) return fmt::format("Invalid {}: {}", key, v);
  // For compresslevel, 0 becomes 1 and 12 becomes 9, while 3000000000 has already failed because
  // it does not fit 32 bits.
  c.*Member = std::clamp<T>(*n, Lo, Hi);
  return std::nullopt;
}

template <auto Member>
std::optional<std::string> text_rule(StatsConfig& c, std::string_view, std::string_view v) {
  c.*Member = std::string(v);
  return std::nullopt;
}

template <auto Member, bool (*Rule)(std::string_view)>
std::optional<std::string> flag_rule(StatsConfig& c, std::string_view, std::string_view v) {
  // The flag is written whatever the value is, so an unrecognised word does not keep an earlier
  // setting but replaces it with the rule's answer.
  c.*Member = Rule(v);
  return std::nullopt;
}

std::optional<std::string> apply_server_id(StatsConfig& c, std::string_view, std::string_view v) {
  c.server_id = std::string(first_chars(v, 255));
  return std::nullopt;
}

std::optional<std::string> apply_log_level(StatsConfig& c, std::string_view, std::string_view v) {
  const std::string lower = to_lower(v);
  for (std::string_view level : {"info", "warn", "trace", "debug", "error"}) {
    if (lower == level) {
      c.log_level = lower;
      return std::nullopt;
    }
  }
  // Returning no message lets parsing go on, and the field stays as it was: "trace" followed by
  // "verbose" leaves "trace".
  diag(DiagLevel::Warn, fmt::format("Unknown log_level '{}', using default 'info'", v));
  return std::nullopt;
}

std::optional<std::string> apply_db_type(StatsConfig& c, std::string_view, std::string_view v) {
  const std::string lower = to_lower(v);
  for (const BackendKind& kind : kBackendKinds) {
    // The empty check refuses a blank db_type whatever the name lists hold.
    if (!lower.empty() && std::find(kind.names.begin(), kind.names.end(), lower) != kind.names.end()) {
      c.db_type = kind.type;
      return std::nullopt;
    }
  }
  return fmt::format("Unknown db_type: {}", v);
}

// An empty path keeps the previous value.
std::optional<std::string> apply_sqlite_path(StatsConfig& c, std::string_view, std::string_view v) {
  if (!v.empty()) c.sqlite_db_path = std::string(v);
  return std::nullopt;
}

std::optional<std::string> apply_litespeed(StatsConfig& c, std::string_view, std::string_view v) {
  const std::string lower = to_lower(v);
  if (lower == "1" || lower == "on") c.litespeed = true;
  else if (lower == "0" || lower == "off") c.litespeed = false;
  else c.litespeed.reset();
  return std::nullopt;
}

struct KeyRule {
  std::string_view key;
  Apply apply;
};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
using C = StatsConfig;

constexpr KeyRule kKeys[] = {
    {"connect_string", text_rule<&C::connect_string>},
    {"db_name", text_rule<&C::db_name>},
    {"sqlite_db_path", apply_sqlite_path},
    {"db_path", apply_sqlite_path},
    {"server_id", apply_server_id},
    {"plugins", text_rule<&C::plugins>},
    {"mode", text_rule<&C::mode>},
    {"env", text_rule<&C::env>},
    {"brell_mode", text_rule<&C::brell_mode>},
    {"log_level", apply_log_level},
    {"logging", apply_log_level},
    {"db_type", apply_db_type},
    {"interval", unsigned_rule<&C::interval>},
    {"timeout", unsigned_rule<&C::timeout>},
    {"db_timeout", unsigned_rule<&C::db_timeout>},
    {"aggregation_period", unsigned_rule<&C::aggregation_period>},
    {"keep_history_days", unsigned_rule<&C::keep_history_days>},
    {"report_threads", unsigned_rule<&C::report_threads>},
    {"report_lock_timeout", unsigned_rule<&C::report_lock_timeout>},
    {"report_statement_timeout", unsigned_rule<&C::report_statement_timeout>},
    {"compresslevel", signed_rule<&C::compresslevel, 1, 9>},
    {"snapshots_per_minute", signed_rule<&C::snapshots_per_minute, std::int64_t{1}, kI64Max>},
    {"period_between_incidents", signed_rule<&C::period_between_incidents, kI64Min, kI64Max>},
    {"max_snapshots_per_incident", signed_rule<&C::max_snapshots_per_incident, kI64Min, kI64Max>},
    {"collect_usernames", flag_rule<&C::collect_usernames, yes_set>},
    {"use_big_uids", flag_rule<&C::use_big_uids, yes_set>},
    {"disable_snapshots", flag_rule<&C::disable_snapshots, yes_set>},
    {"disable_mysql_snapshots", flag_rule<&C::disable_mysql_snapshots, yes_set>},
    {"normalized_user_cpu", flag_rule<&C::normalized_user_cpu, short_no_set>},
    {"hide_qex_more_than_maxuid", flag_rule<&C::hide_qex_more_than_maxuid, long_no_set>},
    {"litespeed", apply_litespeed},
};

// Reads at most max_bytes + 1 bytes, so that a larger file is noticed without reading it all.
std::expected<std::string, IoError> read_bounded(int fd, std::size_t max_bytes) {
  std::string text;
  std::array<char, 16384> buf{};
  // With a limit of 64, a 64-byte file gets one more read that returns 0 and succeeds; a 65-byte
  // file fills the extra byte, leaves the loop and fails.
  while (text.size() <= max_bytes) {
    const std::size_t want = std::min(buf.size(), max_bytes + 1 - text.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return std::unexpected(IoError::custom(fmt::format("file is larger than {} bytes", max_bytes)));
}

// Reads a whole regular file as UTF-8 text. The open never waits (a FIFO without a writer, a
// device), and anything but a regular file is refused before a byte is read.
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  // The type is taken from the open descriptor, so it describes the very file that will be read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Directories are told apart from other refused types so that the error carries a system code
  // (EISDIR).
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom("not a regular file"));
  auto text = read_bounded(fd.get(), max_bytes);
  if (!text) return text;
  if (!is_utf8(*text)) return std::unexpected(IoError::custom("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

StatsConfig default_config() { return StatsConfig{}; }

// Applies the lines in order to a record of defaults, so a repeated key ends with its last value,
// but the first value that fails to parse ends the whole run, even if a later line would replace
// it.
Result<StatsConfig> parse_config_text(std::string_view text) {
  StatsConfig config = default_config();
  for (;;) {
    const auto nl = text.find('\n');
    // When no newline is left, nl is npos and substr takes the rest, so a last line without a
    // newline still counts.
    std::string_view raw = text.substr(0, nl);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    // Comment signs matter only at the start of a line; a later '#' belongs to the value, which
    // makes "interval=10 # ten" an error. Section headers are skipped and do not group keys.
    if (!line.empty() && line.front() != '#' && line.front() != ';' && line.front() != '[') {
      // Split at the first '=', so a value such as a connection URL may contain more of them.
      const auto eq = line.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        for (const auto& rule : kKeys) {
          if (rule.key != key) continue;
          if (auto err = rule.apply(config, key, value)) return std::unexpected(StatsError::config(std::move(*err)));
          break;
        }
      }
    }
    // Must come before the step below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Checked after the last line, so "interval=0" followed by "interval=5" is accepted. With
  // several zeros, the order here decides which one is reported.
  if (config.interval == 0) return std::unexpected(StatsError::config("interval must be > 0 (got 0)"));
  if (config.timeout == 0) return std::unexpected(StatsError::config("timeout must be > 0 (got 0)"));
  if (config.aggregation_period == 0)
    return std::unexpected(StatsError::config("aggregation_period must be > 0 (got 0)"));
  return config;
}

Result<StatsConfig> load_config_from(const std::filesystem::path& primary, const std::filesystem::path& readonly,
                                     std::size_t max_bytes) {
  std::expected<std::string, IoError> text;
  if (path_exists(primary.c_str())) {
    text = read_utf8_file(primary, max_bytes);
    // Only a permission error leads to the fallback. A directory, invalid UTF-8 or an oversized
    // primary is reported even when the readonly file is good.
    if (!text && (text.error().code == EPERM || text.error().code == EACCES)) {
      auto fallback = read_utf8_file(readonly, max_bytes);
      // The primary's error is returned and the fallback's is dropped, so the caller learns that
      // the main file was not accessible.
      if (!fallback) return std::unexpected(StatsError(std::move(text.error())));
      text = std::move(fallback);
    }
  } else if (path_exists(readonly.c_str())) {
    text = read_utf8_file(readonly, max_bytes);
  } else {
    diag(DiagLevel::Warn, fmt::format("Config file not found at {}, using defaults", primary.native()));
    return default_config();
  }
  if (!text) return std::unexpected(StatsError(std::move(text.error())));
  return parse_config_text(*text);
}

Result<StatsConfig> load_config() { return load_config_from(paths::kConfig, paths::kConfigReadonly, kMaxConfigBytes); }

}  // namespace tessaro::core
