// Identity questions: host user namespace (verified through procfs handles), the caller, and
// account lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaro::core {

/// The buffer of a reentrant account-database call: its first size, and the most it grows to
/// when an entry does not fit (ERANGE).
inline constexpr std::size_t kPasswdBufferFirst = 4096;
inline constexpr std::size_t kPasswdBufferLast = 1048576;

/// True only when /proc/self/uid_map, reached through verified procfs handles, holds the
/// identity mapping of the host. Every failure yields false.
bool in_initial_user_namespace();

/// The same test against the procfs mounted at proc_path, with the reason when a step fails
/// (tests; the program always uses "/proc" through in_initial_user_namespace()).
std::expected<bool, std::string> check_initial_user_namespace(const char* proc_path);

/// The uid_map rule alone: exactly one non-blank line with the fields "0", "0", "4294967295".
bool is_identity_uid_map(std::string_view text);

/// Who runs the program, as the access rules see it.
struct Caller {
  std::int64_t uid = 0;            // the real user id
  bool in_host_namespace = false;  // in the host's user namespace (in_initial_user_namespace)
  /// Root on the host: real uid 0 in the host user namespace.
  bool privileged() const { return uid == 0 && in_host_namespace; }
};

/// The caller of this process.
Caller current_caller();

/// current_caller().privileged().
bool is_privileged();

Result<std::uint32_t> uid_for_user_name(std::string_view name);
std::optional<std::string> user_name_for_uid(std::uint32_t uid);

}  // namespace tessaro::core
