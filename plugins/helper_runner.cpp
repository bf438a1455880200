// Runs one helper program with a time limit and capped output, and always reaps it; words its
// failures for the callers.
#include "plugins/helper_runner.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"

namespace tessaro::plugins {
namespace {

// Runs a helper through core::run_process and words each kind of failure as one message.
// run_helper judges only the start, the wait, the time and the output size, so a non-zero exit is
// still a result there, with its status and both streams. run_helper_text builds on it and also
// demands exit status 0 and valid UTF-8, then hands back standard output untrimmed.
constexpr std::size_t kStderrQuoteBytes = 500;
// Limits are a few seconds; this only keeps their conversion to milliseconds in range.
constexpr std::uint64_t kLongestLimitSecs = 1'000'000'000;

std::string spawn_failure(const std::string& path, int err) {
  return fmt::format("failed to spawn {}: {}", path, core::os_error_text(err));
}

// The wait status in the platform's wording: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", sig);
    // The name comes without its prefix, "KILL" for 9, and is null for signals that have none,
    // such as real-time ones; the number then stands alone.
    if (const char* abbrev = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {} {:#x}", status, status);
}

std::string failure_text(const std::string& path, std::uint64_t timeout_secs, const HelperCaps& caps,
                         const core::ProcessFailure& failure) {
  switch (failure.kind) {
    case core::ProcessFailureKind::Spawn: return spawn_failure(path, failure.error);
    case core::ProcessFailureKind::Wait:
      return fmt::format("failed to wait for helper: {}", core::os_error_text(failure.error));
    case core::ProcessFailureKind::TimedOut: return fmt::format("{} timed out after {}s", path, timeout_secs);
    case core::ProcessFailureKind::OutputTooLarge: break;
  }
  // Reached only for OutputTooLarge. The message names caps.out because standard error past its
  // own cap does not fail the call.
  return fmt::format("{} printed more than {} bytes", path, caps.out);
}

}  // namespace

std::expected<HelperOutput, std::string> run_helper(const std::string& path, const std::vector<std::string>& args,
                                                    std::uint64_t timeout_secs, HelperCaps caps) {
  const core::ProcessOptions options{
      .time_limit = std::chrono::seconds(std::min(timeout_secs, kLongestLimitSecs)),
      .input = core::StandardInput::Inherit,
      .out = {.max_bytes = caps.out, .fail_when_over = true},
      .err = {.max_bytes = caps.err},
  };
  try {
    auto result = core::run_process(path, args, options);
    if (!result) return std::unexpected(failure_text(path, timeout_secs, caps, result.error()));
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    throw;  // the process's failure, not the helper's; the child was killed and reaped on the way out
  } catch (const std::exception& e) { return std::unexpected(fmt::format("failed to spawn {}: {}", path, e.what())); }
}

std::expected<std::string, std::string> run_helper_text(const std::string& path, const std::vector<std::string>& args,
                                                        std::uint64_t timeout_secs, HelperCaps caps) {
  auto result = run_helper(path, args, timeout_secs, caps);
  if (!result) return std::unexpected(std::move(result.error()));
  const int status = result->status;
  // WEXITSTATUS has a meaning only after a normal exit, so that is tested first. The status is
  // judged before the encoding, so a failed helper is reported by its standard error even when its
  // output is not UTF-8.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string err = core::utf8_lossy(result->err);
    // Trimming comes before the cut so that leading blanks do not use up the 500 bytes. The limit
    // counts converted text, where a replacement character takes 3 bytes, and the cut never splits
    // a character.
    const auto quoted = core::utf8_prefix(core::trim(err), kStderrQuoteBytes);
    return std::unexpected(fmt::format("{} exited with {}: {}", path, exit_status_text(status), quoted));
  }
  if (auto bad = core::utf8_error(result->out)) {
    return std::unexpected(fmt::format("helper output is not valid UTF-8: {}", bad->text()));
  }
  return std::move(result->out);
}

}  // namespace tessaro::plugins
