// Runs one outside program to its end under a time limit: its own process group, both output
// streams drained together on the caller's thread, capped captures, always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro::core {

enum class StandardInput { Null, Inherit };

/// What to keep of one output stream. Everything is read to the end either way, so the program
/// never stalls on a full pipe.
struct StreamCapture {
  std::size_t max_bytes = 0;                      // bytes kept; later bytes are read and dropped
  bool fail_when_over = false;                    // instead: past max_bytes the program is killed and the run fails
  std::function<void(std::string_view)> watch{};  // sees every piece read, kept or not
};

struct ProcessOptions {
  std::chrono::milliseconds time_limit;
  /// How long reading may go on after the program has exited, for descendants that keep its
  /// pipes open; then its process group is killed and what was read is the output.
  std::chrono::milliseconds drain_grace{1000};
  StandardInput input = StandardInput::Inherit;
  StreamCapture out{};
  StreamCapture err{};
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int status = 0;  // raw wait status
};

enum class ProcessFailureKind {
  Spawn,           // the program could not be started
  Wait,            // asking for its exit failed
  TimedOut,        // still running at the time limit
  OutputTooLarge,  // standard output or error passed a cap that fails the run
};

struct ProcessFailure {
  ProcessFailureKind kind;
  int error = 0;  // errno of Spawn and Wait
};

/// Starts path (absolute, no search, no shell) with args in its own process group, the
/// environment and working directory of this process, and the chosen standard input. Whatever
/// the outcome the program is reaped before the call returns; on a failure other than Spawn its
/// process group has been killed first.
std::expected<ProcessOutput, ProcessFailure> run_process(const std::string& path, std::span<const std::string> args,
                                                         const ProcessOptions& options);

}  // namespace tessaro::core
