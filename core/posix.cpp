// Owned descriptors, pipes kept above the standard streams, spawn attribute holders and
// signal-safe read and wait loops.
#include "core/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <utility>

namespace tessaro::core {
namespace {

// Moves a descriptor in 0-2 up to 3 or above; the original is closed either way.
std::expected<UniqueFd, int> above_stdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(err);
  return UniqueFd(moved);
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self check, the exchange would empty this object and reset would then store the
  // descriptor back by luck of order; with it, self-assignment does nothing.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read_end = above_stdio(fds[0]);
  // Both ends get an owner before either error is looked at, so if one move fails the other end is
  // still closed on return.
  auto write_end = above_stdio(fds[1]);
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

SpawnFileActions::SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }

SpawnFileActions::~SpawnFileActions() {
  if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
}

SpawnAttr::SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }

SpawnAttr::~SpawnAttr() {
  if (ok_) ::posix_spawnattr_destroy(&attr_);
}

bool path_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

std::expected<std::string, int> read_to_end(int fd) {
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any data was read, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

int wait_for_child(pid_t pid) {
  int status = 0;
  // Only an interrupted wait is repeated. On another error, such as a child already reaped, status
  // keeps its 0, which looks the same as a normal exit with code 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB boundaries, so memory outside the buffer is
  // never advised. A buffer from 3 MiB to 8.5 MiB gives 4 MiB to 8 MiB, two whole pages.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // A small buffer can put last below first, and the unsigned difference would then be enormous.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tessaro::core
