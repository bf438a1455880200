// A self-pipe: each caught signal writes its number as one byte; the handler does nothing else.
#include "cli/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace tessaro::cli {
namespace {

constexpr std::array kCaught{SIGWINCH, SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler's only state: where it writes (one view at a time).
volatile sig_atomic_t g_write_end = -1;

extern "C" void on_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  if (g_write_end >= 0) (void)!::write(g_write_end, &byte, 1);  // a full pipe already says enough
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();  // no descriptors left: nothing else would work
  read_end_ = ends[0];
  write_end_ = ends[1];
  g_write_end = write_end_;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes go on; the poll loop wakes up
  previous_.resize(kCaught.size());
  for (std::size_t i = 0; i < kCaught.size(); ++i) ::sigaction(kCaught[i], &action, &previous_[i]);
}

SignalPipe::~SignalPipe() {
  for (std::size_t i = 0; i < kCaught.size(); ++i) ::sigaction(kCaught[i], &previous_[i], nullptr);
  g_write_end = -1;
  ::close(read_end_);
  ::close(write_end_);
}

std::vector<int> SignalPipe::take() {
  std::vector<int> out;
  std::array<unsigned char, 64> bytes;
  for (;;) {
    const ssize_t n = ::read(read_end_, bytes.data(), bytes.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) out.push_back(bytes[static_cast<std::size_t>(i)]);
  }
  return out;
}

void SignalPipe::stop_process() {
  struct sigaction dfl {};
  struct sigaction mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &mine);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);  // stops here until continued
  ::sigaction(SIGTSTP, &mine, nullptr);
}

void SignalPipe::die_by(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal whose default action is not to end the process
}

}  // namespace tessaro::cli
