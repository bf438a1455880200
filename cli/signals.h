// The signals a live view answers (a new terminal size, a stop and a continue from job control,
// and the ones that end it), turned into readable bytes so that its one poll loop sees them
// beside its keys and its timer.
#pragma once

#include <csignal>
#include <vector>

namespace tessaro::cli {

class SignalPipe {
 public:
  /// Catches SIGWINCH, SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP and SIGQUIT; the dispositions
  /// they had come back when it ends.
  SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe();

  /// Readable when a caught signal has arrived.
  int fd() const { return read_end_; }
  /// The signals that arrived since the last call, in their order (each arrival once).
  std::vector<int> take();

  /// Stops the process as the stop signal itself would have (the terminal must have been given
  /// back first); returns once it is continued.
  static void stop_process();
  /// Ends the process by `signal` with its default action, as if it had not been caught, so the
  /// caller's shell sees how it ended.
  [[noreturn]] static void die_by(int signal);

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::vector<struct sigaction> previous_;
};

/// Whether the signal ends a live view (after it has given the terminal back).
constexpr bool ends_the_view(int signal) {
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT;
}

}  // namespace tessaro::cli
