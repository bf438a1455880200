// Tests of whole-text writes and the report of a failed write, on real descriptors.
#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cli/command_line.h"
#include "core/testing/test_support.h"

namespace tessaro::cli {
namespace {

// What a child that writes text to fd 1 (set up by `wire`) and reports through fd 2 ends with.
struct Outcome {
  int status = -1;
  std::string err;
};

// Forks so that wire can close or replace fd 1 without touching the test's own output. The child
// leaves through _exit, which skips the exit handlers and stdio buffers inherited from the parent.
template <class Wire>
Outcome write_in_child(const std::string& text, Wire wire) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    wire();
    ::_exit(status_after_write(write_all(STDOUT_FILENO, text, true), 0));
  }
  ::close(err_pipe[1]);
  // The parent's write end is closed by now; were it still open, the read would not see the pipe
  // end when the child exits. Reading comes before waitpid so that the child cannot block on a
  // full pipe.
  Outcome out;
  out.err = core::test_support::read_until_end(err_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as 128 plus the signal's number, as in a shell: SIGPIPE, 13,
  // gives 141.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

TEST(Output, WritesLargeTextsWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text(3 << 20, 'x');  // far above the pipe's buffer: many partial writes
  text.back() = 'y';
  std::string got;
  // The text exceeds the pipe's buffer, so write_all blocks until someone reads; without this
  // thread the test would hang. Closing fds[1] before the join is what ends the reader.
  std::thread reader([&] { got = core::test_support::read_until_end(fds[0]); });
  const auto written = write_all(fds[1], text, true);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(got, text + "\n");

  int empty[2];
  ASSERT_EQ(::pipe(empty), 0);
  // Empty text without a line feed leaves write_all nothing to pass to writev; with one, a single
  // byte goes out.
  EXPECT_TRUE(write_all(empty[1], "").has_value());
  EXPECT_TRUE(write_all(empty[1], "", true).has_value());
  ::close(empty[1]);
  EXPECT_EQ(core::test_support::read_until_end(empty[0]), "\n");
  ::close(empty[0]);
}

TEST(Output, AFailedWriteEndsWithAFailedStatusAndOneLine) {
  const struct {
    const char* name;
    void (*wire)();
    int status;
    const char* err;
  } cases[] = {
      {"device full", [] { ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO); }, kExitWriteFailed,
       "tessaro-statistics: write error: No space left on device\n"},
      {"closed", [] { ::close(STDOUT_FILENO); }, kExitWriteFailed,
       "tessaro-statistics: write error: Bad file descriptor\n"},
      {"read-only descriptor", [] { ::dup2(::open("/dev/null", O_RDONLY), STDOUT_FILENO); }, kExitWriteFailed,
       "tessaro-statistics: write error: Bad file descriptor\n"},
      {"written", [] { ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO); }, 0, ""},
  };
  for (const auto& c : cases) {
    const Outcome out = write_in_child("{\"result\":\"success\"}", c.wire);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::cli
