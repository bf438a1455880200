// Tests of the process runner with small real scripts: limits, process groups, caps, inputs.
#include "core/process_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/test_support.h"

namespace tessaro::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each test writes small shell scripts into its fixture's temporary directory, runs them through
// run_process with limits based on options(), and checks the result, the time taken and what
// remains of the processes. Scripts whose processes must be followed write their pids to files
// there, which pid_in reads back once the run is over. no_children_left looks at every child of
// the test process, so it is meaningful only while the runner's program is the sole child.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"tessaro-runner", 0755};

  std::string script(const std::string& name, const std::string& body) const {
    return dir_.write(name, "#!/bin/sh\n" + body + "\n").string();
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // Gives 0 when the file is missing or holds no number; process_over_soon rejects that value, so
  // a script that never wrote its pid fails there.
  pid_t pid_in(const std::string& name) const {
    std::ifstream in(file(name));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
};

ProcessOptions options(milliseconds limit = milliseconds(10000)) {
  ProcessOptions o{.time_limit = limit};
  // A capture keeps 0 bytes by default, so both caps are raised to 16 MiB; tests of the caps set
  // their own.
  o.out.max_bytes = o.err.max_bytes = 1 << 24;
  return o;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Gone, or a zombie that someone else has to reap.
bool process_over(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain spaces or ')', so the search is
  // for the last one. In "41 (sh) Z 1" it is at index 6 and the state letter at 8.
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// A killed descendant is not this process's child, so its end cannot be waited for; it is polled
// for about a second, 50 times 20 ms.
bool process_over_soon(pid_t pid) {
  for (int i = 0; i < 50 && !process_over(pid); ++i) std::this_thread::sleep_for(milliseconds(20));
  return pid > 0 && process_over(pid);
}

// With WNOHANG a running child gives 0 and an ended, unreaped one gives its pid; only ECHILD
// proves that neither exists.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The descriptor that the iteration itself opens is counted too, equally in each call, so two
// counts can be compared.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ProcessRunnerTest, ReturnsBothStreamsAndTheStatusAndLeavesNothingBehind) {
  const auto path = script("quick", "printf 'out %s' \"$1\"; printf 'err' >&2; exit 3");
  const auto fds = open_fd_count();
  const std::string args[] = {"a b"};
  const auto start = Clock::now();
  auto r = run_process(path, args, options());
  ASSERT_TRUE(r.has_value());
  // Once the pipes are closed the run must end without sitting out the default grace of one
  // second.
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(r->out, "out a b");
  EXPECT_EQ(r->err, "err");
  EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 3);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(no_children_left());
}

TEST_F(ProcessRunnerTest, StandardInputIsTheChosenOneAndTheProgramLeadsItsOwnGroup) {
  // Field 5 of the stat line is the process group; splitting at spaces works because the script's
  // name has none.
  const auto path = script("who", "readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat; echo $$");
  const std::string ours = fs::read_symlink("/proc/self/fd/0").string();
  const struct {
    StandardInput input;
    std::string target;
  } cases[] = {{StandardInput::Null, "/dev/null"}, {StandardInput::Inherit, ours}};
  for (const auto& c : cases) {
    auto o = options();
    o.input = c.input;
    auto r = run_process(path, {}, o);
    ASSERT_TRUE(r.has_value());
    std::istringstream lines(r->out);
    std::string target, group, pid;
    std::getline(lines, target);
    std::getline(lines, group);
    std::getline(lines, pid);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(group, pid);
  }
}

TEST_F(ProcessRunnerTest, TimeLimitKillsTheWholeGroupAndReapsTheProgram) {
  // The background sleep inherits the group and the pipes, and the final wait keeps the shell
  // alive past the limit.
  const auto path = script("slow", "echo $$ > " + file("main.pid") + "; sleep 30 & echo $! > " + file("child.pid") +
                                       "; printf partial; wait");
  const auto start = Clock::now();
  auto r = run_process(path, {}, options(milliseconds(300)));
  const double took = seconds_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessFailureKind::TimedOut);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.9);
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(process_over(pid_in("main.pid")));
  EXPECT_TRUE(process_over_soon(pid_in("child.pid")));
}

TEST_F(ProcessRunnerTest, DescendantsHoldingThePipesGetOnlyTheGrace) {
  // The shell exits at once while sleep holds both pipes open, so end of stream never comes and
  // only the grace ends the reading.
  const auto path = script("forker", "sleep 30 & echo $! > " + file("child.pid") + "; printf done; exit 0");
  auto o = options();
  o.drain_grace = milliseconds(300);
  const auto start = Clock::now();
  auto r = run_process(path, {}, o);
  const double took = seconds_since(start);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "done");
  EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 1.0);
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(process_over_soon(pid_in("child.pid")));
}

TEST_F(ProcessRunnerTest, CapsKeepTheStartAndFailOnlyWhereAsked) {
  // 3 MB after a numbered start, on each stream: several reads, and more than a pipe holds.
  const std::string flood = "printf 0123456789; head -c 3000000 /dev/zero | tr '\\0' a";
  // At 3,000,010 bytes this spans three 1 MiB blocks of the capture, so keeping it whole also
  // tests how they are joined.
  const std::string whole = "0123456789" + std::string(3000000, 'a');
  // A cap fails the run only when exceeded: 5 bytes under a cap of 5 pass, 6 do not.
  const struct {
    const char* name;
    std::string body;
    StreamCapture out, err;
    std::string out_kept, err_kept;  // ignored when the run fails
    bool fails;
  } cases[] = {
      {"at-cap", "printf 12345; printf 123 >&2", {5, true}, {3, true}, "12345", "123", false},
      {"out-over", "printf 123456", {5, true}, {3, true}, "", "", true},
      {"err-over", "printf 1234 >&2", {5, true}, {3, true}, "", "", true},
      {"dropped", flood + "; (" + flood + ") >&2", {4}, {10}, "0123", "0123456789", false},
      {"kept-whole", flood + "; (" + flood + ") >&2", {whole.size()}, {whole.size(), true}, whole, whole, false},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.out = c.out;
    o.err = c.err;
    auto r = run_process(script(c.name, c.body), {}, o);
    ASSERT_EQ(r.has_value(), !c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(r.error().kind, ProcessFailureKind::OutputTooLarge) << c.name;
      continue;
    }
    EXPECT_TRUE(r->out == c.out_kept) << c.name << ": " << r->out.size() << " bytes";
    EXPECT_TRUE(r->err == c.err_kept) << c.name << ": " << r->err.size() << " bytes";
    EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) << c.name;
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(ProcessRunnerTest, EndlessOutputPastAFailingCapIsStoppedAtOnce) {
  const auto path = script("endless", "echo $$ > " + file("main.pid") + "; yes " + std::string(100, 'y'));
  auto o = options();
  o.out = {1 << 20, true};
  const auto start = Clock::now();
  auto r = run_process(path, {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessFailureKind::OutputTooLarge);
  // Well below the 10 s limit, so the cap and not the timeout must have ended the run.
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(process_over(pid_in("main.pid")));
}

TEST_F(ProcessRunnerTest, WatchSeesEveryByteInOrderWhateverIsKept) {
  // The pause makes "abc" and "def" likely to arrive in separate reads, and the 200000 bytes need
  // several reads of at most 65536.
  const auto path = script("pieces", "printf abc; sleep 0.1; printf def; head -c 200000 /dev/zero | tr '\\0' z");
  std::string seen;
  auto o = options();
  // The watch runs on the calling thread inside run_process, so it can append to a local string
  // without a lock.
  o.out = {2, false, [&seen](std::string_view piece) { seen += piece; }};
  auto r = run_process(path, {}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "ab");
  EXPECT_EQ(seen, "abcdef" + std::string(200000, 'z'));
}

TEST_F(ProcessRunnerTest, StartFailuresGiveTheErrno) {
  // Mode 0644 lacks the execute bit, hence EACCES although the file exists.
  const auto plain = dir_.write("plain", "#!/bin/sh\n", 0644).string();
  const struct {
    std::string path;
    int error;
  } cases[] = {{file("missing"), ENOENT}, {plain, EACCES}};
  for (const auto& c : cases) {
    auto r = run_process(c.path, {}, options());
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, ProcessFailureKind::Spawn);
    EXPECT_EQ(r.error().error, c.error) << c.path;
  }
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tessaro::core
