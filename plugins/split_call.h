// One helper question over as many program starts as the system's argument-size limit needs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::plugins {

/// Bytes that one program start may spend on the program's path and its arguments: the limit
/// the system reports (arg_max), less what the inherited environment takes and a margin for
/// what a helper script's interpreter adds. Each string costs its bytes, its NUL and a pointer.
std::size_t argument_room(long arg_max, const char* const* environment);

/// The room of this process: sysconf's limit and the current environment.
std::size_t argument_room();

/// Cuts items into consecutive runs so that path, fixed and one run fit room; a single run when
/// everything fits. An item that cannot fit even alone gets a run of its own (its start then
/// fails and says why).
std::vector<std::span<const std::string>> split_arguments(std::string_view path, std::span<const std::string> fixed,
                                                          std::span<const std::string> items, std::size_t room);

using AnswerSink = std::function<std::expected<void, std::string>(std::string_view)>;

/// Runs the helper with fixed followed by each run of items (one call when they fit), handing
/// every standard output to on_answer in order. The first failure, of a call or of on_answer,
/// ends the question and is returned: the caller treats the question as unanswered.
std::expected<void, std::string> call_in_parts(const std::string& path, const std::vector<std::string>& fixed,
                                               std::span<const std::string> items, std::uint64_t timeout_secs,
                                               const AnswerSink& on_answer, std::size_t room = argument_room());

}  // namespace tessaro::plugins
