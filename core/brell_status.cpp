// Brell detection: whether the control tool is installed, what "brelladm list" says about the
// service (run only for a privileged caller), and whether a brell configuration file exists.
#include "core/brell_status.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <utility>

#include "core/error.h"
#include "core/identity.h"
#include "core/posix.h"
#include "core/system_paths.h"
#include "core/text.h"

extern char** environ;

namespace tessaro::core {
namespace {

constexpr const char* kStoppedMarker = "can't connect to socket";
constexpr const char* kStoppedMessage =
    "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service";
constexpr const char* kToolErrorMessage = "brelladm error: %(output)s";

// Reaps the child on every path; an early exit (allocation failure while reading) kills it first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() { return wait_for_child(std::exchange(pid_, -1)); }

 private:
  pid_t pid_;
};

struct Captured {
  std::string out;
  std::string err;
  int wait_status = 0;
};

// Runs path with one argument, stdin from the null device, and both output streams captured in
// full (read together with poll, so neither pipe can fill up and stall the child). Fails with the
// errno of a start failure.
std::expected<Captured, int> run_captured(const char* path, const char* arg) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnFileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return std::unexpected(ENOMEM);
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  sigset_t empty;
  sigemptyset(&empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(rc);

  std::string path_arg(path);
  std::string list_arg(arg);
  char* argv[] = {path_arg.data(), list_arg.data(), nullptr};
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path, actions.get(), attr.get(), argv, environ);
  if (rc != 0) return std::unexpected(rc);
  Child child(pid);
  out->write.reset();
  err->write.reset();

  Captured result;
  std::array<pollfd, 2> polls{{{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 65536> buf{};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        polls[i].fd = -1;  // end of stream (poll ignores negative descriptors)
        --open_streams;
      }
    }
  }
  out->read.reset();
  err->read.reset();
  result.wait_status = child.wait();
  return result;
}

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

BrellStatus brell_status_from_output(std::string_view out, std::string_view err_bytes, bool exited_zero) {
  if (utf8_lossy(out).find(kStoppedMarker) != std::string::npos) {
    return {"error", kStoppedMessage,
            std::map<std::string, std::string>{{"command", "service db_brell restart"}, {"util", "MySQL brell"}}};
  }
  const std::string err = utf8_lossy(err_bytes);
  if (!exited_zero || !err.empty()) {
    return {"error", kToolErrorMessage, std::map<std::string, std::string>{{"output", std::string(trim(err))}}};
  }
  return {"enabled", std::nullopt, std::nullopt};
}

BrellStatus detect_brell_status_with(const std::filesystem::path& tool, bool (*privileged)()) {
  if (!is_regular_file(tool.c_str())) return {"disabled", std::nullopt, std::nullopt};
  // Only root on the host may ask the service; everyone else is told it is enabled.
  if (!privileged()) return {"enabled", std::nullopt, std::nullopt};

  auto run = run_captured(tool.c_str(), "list");
  if (!run) return {"error", os_error_text(run.error()), std::nullopt};

  const bool exited_zero = WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
  return brell_status_from_output(run->out, run->err, exited_zero);
}

BrellStatus detect_brell_status() { return detect_brell_status_with(paths::kBrellAdm, is_privileged); }

bool brell_config_present_at(const std::filesystem::path& first, const std::filesystem::path& second) {
  return path_exists(first.c_str()) || path_exists(second.c_str());
}

bool brell_config_present() { return brell_config_present_at(paths::kBrellConfigRun, paths::kBrellConfigEtc); }

}  // namespace tessaro::core
