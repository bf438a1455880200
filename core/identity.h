// Identity questions: host user namespace (verified through procfs handles), account lookups,
// and the server id a caller may query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaro::core {

/// True only when /proc/self/uid_map, reached through verified procfs handles, holds the
/// identity mapping of the host. Every failure yields false.
bool in_initial_user_namespace();

/// The uid_map rule alone: exactly one non-blank line with the fields "0", "0", "4294967295".
bool is_identity_uid_map(std::string_view text);

/// Real uid 0 in the host user namespace.
bool is_privileged();

Result<std::uint32_t> uid_for_user_name(std::string_view name);
std::optional<std::string> user_name_for_uid(std::uint32_t uid);

/// The configured server id, or the requested one when the caller may use it; nothing otherwise.
std::optional<std::string> choose_server_id(const std::string& configured,
                                            const std::optional<std::string>& requested);

}  // namespace tessaro::core
