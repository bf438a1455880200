// Runs one outside program to its end under a time limit: its own process group, both output
// streams drained together on the caller's thread, capped captures, always reaped.
//
// One poll loop reads whichever pipe has data, so a program that fills one pipe while this side
// waits on the other cannot stall. The exit is checked every 50 ms (and at once when the
// system's process descriptor says the program has ended); the time limit is checked with it.
#include "core/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/posix.h"

extern char** environ;

namespace tessaro::core {
namespace {

using Clock = std::chrono::steady_clock;

// Interval between the checks for the program's exit and the time limit.
constexpr std::chrono::milliseconds kExitPollInterval{50};

// Pieces of a large output are kept in blocks of this size and joined once at the end: one
// growing string would hold its old and its new copy at the same time whenever it moves.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kReadBytes = 65536;

class BlockBuffer {
 public:
  std::size_t size() const { return size_; }

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlockBytes) {
        blocks_.emplace_back();
        if (blocks_.size() > 1) blocks_.back().reserve(kBlockBytes);  // small outputs stay small
      }
      std::string& block = blocks_.back();
      const std::size_t n = std::min(bytes.size(), kBlockBytes - block.size());
      block.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      size_ += n;
    }
  }

  /// Everything kept, as one string; each block is freed as soon as it is copied.
  std::string take() {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::string all;
    all.reserve(size_);
    for (std::string& block : blocks_) {
      all += block;
      std::string().swap(block);
    }
    return all;
  }

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// One output pipe of the program and what is kept of it.
class OutputStream {
 public:
  OutputStream(UniqueFd fd, const StreamCapture& capture) : fd_(std::move(fd)), capture_(capture) {}

  int fd() const { return fd_.get(); }
  bool open() const { return static_cast<bool>(fd_); }
  std::string take() { return kept_.take(); }

  /// Reads once. False when the bytes passed a cap that fails the run. End of stream and read
  /// errors close the stream; what was read so far is its whole output.
  bool read_some(std::span<char> buf) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fd_.reset();
      return true;
    }
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    if (capture_.watch) capture_.watch(piece);
    const std::size_t room = capture_.max_bytes - kept_.size();
    kept_.append(piece.substr(0, room));
    return piece.size() <= room || !capture_.fail_when_over;
  }

 private:
  UniqueFd fd_;
  const StreamCapture& capture_;
  BlockBuffer kept_;
};

using Streams = std::array<OutputStream, 2>;

bool all_closed(const Streams& streams) {
  return std::none_of(streams.begin(), streams.end(), [](const OutputStream& s) { return s.open(); });
}

// A descriptor that becomes readable when the process ends, or -1. Called through syscall():
// this glibc's <sys/pidfd.h> lacks the C linkage that C++ needs.
int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The started program: owns its pid until reaped. Destruction of an unreaped child kills its
// group and waits for it, so no path leaves a running child or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), exit_fd_(open_process_fd(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  /// Readable once the program has ended; -1 where the system has no process descriptors.
  int exit_fd() const { return exit_fd_.get(); }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  /// True once the program has ended and been reaped; the error is the errno of the check.
  std::expected<bool, int> check_exit() {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        exit_fd_.reset();
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == ECHILD) reaped_ = true;  // not ours to kill or wait for any more
      return std::unexpected(err);
    }
  }

  void kill_group() const {
    ::kill(-pid_, SIGKILL);  // errors ignored: the group may already be empty
  }

  void kill_and_reap() {
    if (reaped_) return;
    kill_group();
    ::kill(pid_, SIGKILL);
    wait_for_child(pid_);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  UniqueFd exit_fd_;
  bool reaped_ = false;
  int status_ = 0;
};

struct Pumped {
  bool over_cap = false;
  bool exit_signalled = false;
};

// Waits until `until` at most for output or the program's end, and reads what is there.
Pumped pump(Streams& streams, const Child& child, Clock::time_point until, std::span<char> buf) {
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
  std::array<pollfd, 3> fds{{{streams[0].fd(), POLLIN, 0}, {streams[1].fd(), POLLIN, 0}, {-1, POLLIN, 0}}};
  if (!child.reaped()) fds[2].fd = child.exit_fd();             // negative descriptors are skipped
  if (::poll(fds.data(), fds.size(), timeout) <= 0) return {};  // time is up, or a signal: the loop decides
  Pumped result;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (fds[i].revents != 0 && !streams[i].read_some(buf)) result.over_cap = true;
  }
  result.exit_signalled = fds[2].revents != 0;
  return result;
}

// Drains the streams until the program has ended and its pipes are closed (or the grace after
// its end is over), checking its exit and the time limit; returns its wait status.
std::expected<int, ProcessFailure> drive(Child& child, Streams& streams, const ProcessOptions& options) {
  std::array<char, kReadBytes> buf{};
  const auto start = Clock::now();
  auto next_check = start;
  std::optional<Clock::time_point> grace_end;  // set once the program has ended
  for (;;) {
    const auto now = Clock::now();
    if (!grace_end && now >= next_check) {
      auto ended = child.check_exit();
      if (!ended) {
        child.kill_and_reap();
        return std::unexpected(ProcessFailure{ProcessFailureKind::Wait, ended.error()});
      }
      if (*ended) {
        grace_end = now + options.drain_grace;
      } else if (now - start >= options.time_limit) {
        child.kill_and_reap();
        return std::unexpected(ProcessFailure{ProcessFailureKind::TimedOut});
      } else {
        next_check = now + kExitPollInterval;
      }
    }
    if (grace_end && all_closed(streams)) return child.status();
    if (grace_end && now >= *grace_end) {
      child.kill_group();  // descendants holding the pipes; what was read is the output
      return child.status();
    }
    const Pumped pumped = pump(streams, child, grace_end.value_or(next_check), buf);
    if (pumped.over_cap) {
      child.kill_group();  // also descendants that write on after the program has ended
      child.kill_and_reap();
      return std::unexpected(ProcessFailure{ProcessFailureKind::OutputTooLarge});
    }
    if (pumped.exit_signalled) next_check = Clock::now();
  }
}

// The child's standard streams, its own process group (so a kill reaches its descendants too)
// and default signal handling; returns an errno value, 0 on success.
int prepare_spawn(SpawnFileActions& actions, SpawnAttr& attr, StandardInput input, int out_fd, int err_fd) {
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  if (input == StandardInput::Null) {
    if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
  }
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

}  // namespace

std::expected<ProcessOutput, ProcessFailure> run_process(const std::string& path, std::span<const std::string> args,
                                                         const ProcessOptions& options) {
  const auto spawn_failure = [](int err) { return std::unexpected(ProcessFailure{ProcessFailureKind::Spawn, err}); };
  auto out_pipe = make_pipe();
  if (!out_pipe) return spawn_failure(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return spawn_failure(err_pipe.error());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnFileActions actions;
    SpawnAttr attr;
    int rc = prepare_spawn(actions, attr, options.input, out_pipe->write.get(), err_pipe->write.get());
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return spawn_failure(rc);
  }
  Child child(pid);
  // Only the child may hold the write ends, or reading would never see the end of the streams.
  out_pipe->write.reset();
  err_pipe->write.reset();

  Streams streams{OutputStream(std::move(out_pipe->read), options.out),
                  OutputStream(std::move(err_pipe->read), options.err)};
  auto status = drive(child, streams, options);
  if (!status) return std::unexpected(status.error());
  return ProcessOutput{streams[0].take(), streams[1].take(), *status};
}

}  // namespace tessaro::core
