// Whole-text writes to a descriptor and the coreutils-style report of a failed write.
#include "cli/output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/command_line.h"

namespace tessaro::cli {

std::expected<void, int> write_all(int fd, std::string_view text, bool line_feed) {
  char lf = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lf, line_feed ? 1U : 0U}};
  iovec* next = parts;
  int count = 2;
  while (count > 0 && next->iov_len == 0) {
    ++next;
    --count;
  }
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);  // no progress: never loop on it
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

int status_after_write(const std::expected<void, int>& written, int status) {
  if (written) return status;
  const std::string line = std::string("tessaro-statistics: write error: ") + std::strerror(written.error());
  (void)write_all(STDERR_FILENO, line, true);  // nothing more can be done when this fails too
  return kExitWriteFailed;
}

}  // namespace tessaro::cli
