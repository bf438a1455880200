// Runs one helper program with a time limit, draining both output pipes, and always reaps it.
#include "plugins/helper_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/posix.h"
#include "core/text.h"

namespace tessaro::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// How long the readers may go on after the helper is gone: a descendant that keeps the pipes
// open must not hold the caller past the time limit by more than this.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr std::size_t kStderrQuoteBytes = 500;

using core::make_pipe;
using core::SpawnAttr;
using core::UniqueFd;
using core::SpawnFileActions;

// Sets up the child's standard output and error and its own process group (so a kill reaches
// its descendants too); returns an errno value, 0 on success.
int prepare_spawn(SpawnFileActions& actions, SpawnAttr& attr, int out_fd, int err_fd) {
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO)) return rc;
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  const auto flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = ::posix_spawnattr_setflags(attr.get(), static_cast<short>(flags))) return rc;
  if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0)) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &empty)) return rc;
  return ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
}

// The child process: owns its pid until reaped. Destruction of an unreaped child kills its
// group and waits for it, so no path leaves a running child or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  pid_t pid() const { return pid_; }
  void mark_reaped() { reaped_ = true; }

  void kill_group() const {
    ::kill(-pid_, SIGKILL);  // errors ignored: the group may already be empty
  }

  void kill_and_reap() {
    kill_group();
    ::kill(pid_, SIGKILL);
    core::wait_for_child(pid_);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Completion count of the reader threads, so the caller can wait for them with a deadline.
struct ReaderDone {
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;

  void mark() {
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    changed.notify_all();
  }
  bool wait_all(int count, Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return finished >= count; });
  }
};

// Reads fd to end of stream, a read error, or until stop_fd becomes readable. A reader that
// fails abnormally counts as having read nothing.
void drain(int fd, int stop_fd, std::string& out, ReaderDone& done) noexcept {
  try {
    std::array<char, 65536> buf{};
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLNVAL) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        out.append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
  } catch (...) {
    out.clear();
  }
  done.mark();
}

// The two reader threads. Destruction stops and joins them, so no path leaves one running.
class Readers {
 public:
  explicit Readers(int stop_fd) : stop_fd_(stop_fd) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop_and_join(); }

  void start(int out_fd, std::string& out, int err_fd, std::string& err) {
    out_ = std::thread(drain, out_fd, stop_fd_, std::ref(out), std::ref(done_));
    err_ = std::thread(drain, err_fd, stop_fd_, std::ref(err), std::ref(done_));
  }

  /// True when both readers reached the end of their streams before the deadline.
  bool wait_until(Clock::time_point deadline) { return done_.wait_all(2, deadline); }

  void stop_and_join() noexcept {
    const std::uint64_t one = 1;
    if (out_.joinable() || err_.joinable()) (void)!::write(stop_fd_, &one, sizeof one);
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }

 private:
  int stop_fd_;
  ReaderDone done_;
  std::thread out_;
  std::thread err_;
};

std::string spawn_failure(const std::string& path, int err) {
  return fmt::format("failed to spawn {}: {}", path, core::os_error_text(err));
}

// The wait status in the platform's wording: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {} {:#x}", status, status);
}

std::expected<HelperOutput, std::string> run_once(const std::string& path, const std::vector<std::string>& args,
                                                  std::uint64_t timeout_secs) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(spawn_failure(path, out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(spawn_failure(path, err_pipe.error()));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return std::unexpected(spawn_failure(path, errno));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnFileActions actions;
    SpawnAttr attr;
    int rc = prepare_spawn(actions, attr, out_pipe->write.get(), err_pipe->write.get());
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(spawn_failure(path, rc));
  }
  Child child(pid);
  // Only the child may hold the write ends, or the readers would never see end of stream.
  out_pipe->write.reset();
  err_pipe->write.reset();

  HelperOutput output;
  Readers readers(stop.get());
  try {
    readers.start(out_pipe->read.get(), output.out, err_pipe->read.get(), output.err);
  } catch (const std::system_error& e) {
    child.kill_and_reap();
    readers.stop_and_join();
    return std::unexpected(spawn_failure(path, e.code().value()));
  }

  std::optional<std::string> failure;
  const auto start = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      output.status = status;
      child.mark_reaped();
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      failure = fmt::format("failed to wait for helper: {}", core::os_error_text(err));
      if (err == ECHILD) child.mark_reaped();  // not ours to kill or wait for any more
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= timeout_secs) {
      failure = fmt::format("{} timed out after {}s", path, timeout_secs);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);  // resumes after signals
  }
  if (failure) {
    child.kill_and_reap();
  }

  if (!readers.wait_until(Clock::now() + kDrainGrace)) {
    // Something that shares the pipes outlived the helper: end it and stop reading.
    child.kill_group();
  }
  readers.stop_and_join();

  if (failure) return std::unexpected(std::move(*failure));
  return output;
}

}  // namespace

std::expected<HelperOutput, std::string> run_helper(const std::string& path, const std::vector<std::string>& args,
                                                    std::uint64_t timeout_secs) {
  try {
    return run_once(path, args, timeout_secs);
  } catch (const std::exception& e) {
    // Only allocation can fail here; every handle was released on the way out.
    return std::unexpected(fmt::format("failed to spawn {}: {}", path, e.what()));
  }
}

std::expected<std::string, std::string> run_helper_text(const std::string& path,
                                                        const std::vector<std::string>& args,
                                                        std::uint64_t timeout_secs) {
  auto result = run_helper(path, args, timeout_secs);
  if (!result) return std::unexpected(std::move(result.error()));
  const int status = result->status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string err = core::utf8_lossy(result->err);
    const auto quoted = core::utf8_prefix(core::trim(err), kStderrQuoteBytes);
    return std::unexpected(fmt::format("{} exited with {}: {}", path, exit_status_text(status), quoted));
  }
  if (auto bad = core::utf8_error(result->out)) {
    return std::unexpected(fmt::format("helper output is not valid UTF-8: {}", bad->text()));
  }
  return std::move(result->out);
}

}  // namespace tessaro::plugins
