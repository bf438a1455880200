// Brell detection: whether the control tool is installed, what "brelladm list" says about the
// service (run only for a privileged caller), and whether a brell configuration file exists.
#include "plugins/brell_status.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/posix.h"
#include "core/process_runner.h"
#include "core/system_paths.h"
#include "core/text.h"

namespace tessaro::plugins {
namespace {

using core::os_error_text;
using core::ProcessFailure;
using core::ProcessFailureKind;
using core::ProcessOptions;
using core::StandardInput;

constexpr const char* kStoppedMessage =
    "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service";
constexpr const char* kToolErrorMessage = "brelladm error: %(output)s";
// Standard error kept for the message: far above any real warning of the tool, and small in a
// document (a character cut at the end shows as U+FFFD).
constexpr std::size_t kToolErrorBytes = 64 * 1024;

BrellStatus tool_error(std::string output) {
  return {"error", kToolErrorMessage, std::map<std::string, std::string>{{"output", std::move(output)}}};
}

// The tool failed before it could answer: it did not start, or did not end in time.
BrellStatus run_failure(const std::filesystem::path& tool, const ProcessFailure& failure,
                        std::chrono::seconds time_limit) {
  switch (failure.kind) {
    case ProcessFailureKind::Spawn: return {"error", os_error_text(failure.error), std::nullopt};
    case ProcessFailureKind::TimedOut:
      return tool_error(fmt::format("{} timed out after {}s", tool.string(), time_limit.count()));
    case ProcessFailureKind::Wait:
    case ProcessFailureKind::OutputTooLarge: break;
  }
  return tool_error(fmt::format("failed to wait for {}: {}", tool.string(), os_error_text(failure.error)));
}

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void MarkerSearch::feed(std::string_view piece) {
  if (found_) return;
  // A marker that began in the kept tail ends within the first marker-length bytes.
  const std::string joined = tail_ + std::string(piece.substr(0, marker_.size()));
  if (joined.find(marker_) != std::string::npos || piece.find(marker_) != std::string_view::npos) {
    found_ = true;
    return;
  }
  const std::size_t keep = marker_.size() - 1;
  tail_ = piece.size() >= keep ? std::string(piece.substr(piece.size() - keep)) : tail_ + std::string(piece);
  if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
}

BrellStatus brell_status_from_output(bool stopped_marker_seen, std::string_view err_bytes, bool exited_zero) {
  if (stopped_marker_seen) {
    return {"error", kStoppedMessage,
            std::map<std::string, std::string>{{"command", "service db_brell restart"}, {"util", "MySQL brell"}}};
  }
  const std::string err = core::utf8_lossy(err_bytes);
  if (!exited_zero || !err.empty()) return tool_error(std::string(core::trim(err)));
  return {"enabled", std::nullopt, std::nullopt};
}

BrellStatus detect_brell_status_with(const std::filesystem::path& tool, bool privileged,
                                     std::chrono::seconds time_limit) {
  if (!is_regular_file(tool.c_str())) return {"disabled", std::nullopt, std::nullopt};
  if (!privileged) return {"enabled", std::nullopt, std::nullopt};

  MarkerSearch stopped(kBrellStoppedMarker);
  const ProcessOptions options{
      .time_limit = time_limit,
      .input = StandardInput::Null,
      .out = {.max_bytes = 0, .watch = [&stopped](std::string_view piece) { stopped.feed(piece); }},
      .err = {.max_bytes = kToolErrorBytes},
  };
  const std::string args[] = {"list"};
  auto run = core::run_process(tool.string(), args, options);
  // The marker counts even when the tool then hung or failed: the service is down.
  if (!stopped.found() && !run) return run_failure(tool, run.error(), time_limit);
  const bool exited_zero = run && WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
  return brell_status_from_output(stopped.found(), run ? std::string_view(run->err) : std::string_view(), exited_zero);
}

BrellStatus detect_brell_status(bool privileged) {
  return detect_brell_status_with(core::paths::kBrellAdm, privileged, kBrellToolTimeLimit);
}

bool brell_config_present_at(const std::filesystem::path& first, const std::filesystem::path& second) {
  return core::path_exists(first.c_str()) || core::path_exists(second.c_str());
}

bool brell_config_present() {
  return brell_config_present_at(core::paths::kBrellConfigRun, core::paths::kBrellConfigEtc);
}

}  // namespace tessaro::plugins
