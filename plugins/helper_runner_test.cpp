// Tests of the helper runner against real scripts written to a temporary directory.
#include "plugins/helper_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessaro::plugins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs real shell scripts from a fresh temporary directory through run_helper and run_helper_text
// and compares answers and error messages word for word. Several tests also measure elapsed time
// and look at what a call leaves behind: unreaped children, living descendants or open
// descriptors. Scripts whose processes are checked later write their ids to files in that
// directory, which the test reads once the call has returned. The check for leftover children
// covers the whole test process, so a test must not keep a child of its own.
class HelperRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "helper-runner-XXXXXX").string();
    // mkdtemp puts the final name into tmpl itself, so dir_ is set only afterwards. On failure the
    // assertion leaves SetUp, and the test body does not run.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Writes an executable /bin/sh script and returns its absolute path.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A process is over when it is gone or only a zombie waiting for a reaper that is not us.
bool process_over(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold spaces or ")", so the last one is
  // searched for. In "42 (sleep) Z 1" the state letter is two characters after it.
  const auto close = line.rfind(')');
  // An empty line, as when the process vanishes between open and read, also counts as over.
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Polls because a killed grandchild is not ours to wait for, so its end can only be observed.
bool process_over_within(pid_t pid, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!process_over(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// True when this process has no child left, running or zombie.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The count includes the descriptor the iterator itself holds. Both counts in a comparison contain
// it, so it cancels out.
std::size_t open_fd_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(HelperRunnerTest, QuickHelperReturnsBothStreamsAndStatus) {
  const auto path = script("quick", "printf 'out line\\n'; printf 'err text' >&2; exit 0");
  const auto fds_before = open_fd_count();
  const auto start = Clock::now();
  auto r = run_helper(path, {}, 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(r->out, "out line\n");
  EXPECT_EQ(r->err, "err text");
  EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0);
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_TRUE(no_children_left());
}

TEST_F(HelperRunnerTest, ArgumentsReachTheHelperVerbatimWithoutAShell) {
  const auto path = script("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  const std::string marker = file("created-by-substitution");
  // A shell on the way would run the touch, expand "*" and could lose the empty argument. The
  // brackets the script prints make the empty one visible.
  auto r = run_helper_text(path, {"limits", "a b", "$(touch " + marker + ")", "*", "", "-5"}, 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "[limits]\n[a b]\n[$(touch " + marker + ")]\n[*]\n[]\n[-5]\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HelperRunnerTest, HelperInheritsStandardInputAndRunsInItsOwnProcessGroup) {
  // Field 5 of stat is the process group. Cutting at spaces works because the script's name, field
  // 2, contains none.
  const auto path = script("env", "readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat; echo $$");
  auto r = run_helper_text(path, {}, 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto ours = fs::read_symlink("/proc/self/fd/0").string();
  std::istringstream lines(*r);
  std::string stdin_target, pgid, pid;
  std::getline(lines, stdin_target);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  EXPECT_EQ(stdin_target, ours);
  EXPECT_EQ(pgid, pid);
}

TEST_F(HelperRunnerTest, FailedExitQuotesTrimmedStandardErrorUpTo500Bytes) {
  const struct {
    const char* name;
    std::string body;
    int code;
    std::string quoted;
  } cases[] = {
      {"long", "printf '  \\n' >&2; head -c 2000 /dev/zero | tr '\\0' x >&2; printf ' \\n' >&2; exit 3", 3,
       std::string(500, 'x')},
      // 'a' then 2-byte characters: byte 500 falls inside one, so the cut moves back to 499.
      {"multibyte", "printf 'a' >&2; i=0; while [ $i -lt 400 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 1",
       1,
       "a" +
           [] {
             std::string s;
             // 1 + 249 * 2 = 499 bytes; one more character would end at 501, past the limit.
             for (int i = 0; i < 249; ++i) s += "\xC3\xA9";
             return s;
           }()},
      {"invalid", "printf ' bad \\377 byte\\n' >&2; exit 2", 2, "bad \xEF\xBF\xBD byte"},
      {"silent", "exit 7", 7, ""},
  };
  for (const auto& c : cases) {
    const auto path = script(c.name, c.body);
    auto r = run_helper_text(path, {}, 10);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), path + " exited with exit status: " + std::to_string(c.code) + ": " + c.quoted) << c.name;
  }
}

TEST_F(HelperRunnerTest, DeathBySignalNamesTheSignal) {
  const struct {
    const char* name;
    const char* body;
    const char* wording;
  } cases[] = {
      {"killed", "printf 'dying' >&2; kill -9 $$", "signal: 9 (SIGKILL): dying"},
      {"terminated", "kill -TERM $$", "signal: 15 (SIGTERM): "},
  };
  for (const auto& c : cases) {
    const auto path = script(c.name, c.body);
    auto r = run_helper_text(path, {}, 10);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), path + " exited with " + c.wording);
  }
}

TEST_F(HelperRunnerTest, SeveralMegabytesOnBothStreamsDoNotStall) {
  // Standard error is written in full before standard output starts. A runner that read standard
  // output to its end first would leave the helper stuck on a full pipe.
  const auto path = script("big", "head -c 6000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o");
  auto raw = run_helper(path, {}, 20);
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // 6,000,000 bytes stay below the default error cap of 8 MiB (8,388,608), so nothing is dropped.
  EXPECT_EQ(raw->err.size(), 6000000u);
  EXPECT_EQ(raw->out.size(), 3000000u);
  EXPECT_EQ(raw->out.find_first_not_of('o'), std::string::npos);

  const auto quiet = script("big-err", "head -c 5000000 /dev/zero >&2; printf '[\"a\"]'");
  auto text = run_helper_text(quiet, {}, 20);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "[\"a\"]");
}

TEST_F(HelperRunnerTest, AnswerPastTheCapFailsAndStopsTheHelper) {
  // The cap is inclusive: 1000 bytes are an answer, 1001 a failure.
  const HelperCaps caps{.out = 1000, .err = 100};
  const std::string x1000 = std::string(1000, 'x');
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> answer;  // else the cap failure
  } cases[] = {
      {"at-cap", "head -c 1000 /dev/zero | tr '\\0' x", x1000},
      {"one-over", "head -c 1001 /dev/zero | tr '\\0' x", std::nullopt},
      {"endless", "echo $$ > " + file("endless.pid") + "; yes", std::nullopt},
      {"endless-child", "yes & wait", std::nullopt},
      // Standard error past its cap is read and dropped: a successful helper still answers.
      {"noisy-but-fine", "head -c 5000 /dev/zero >&2; printf '[]'", "[]"},
  };
  for (const auto& c : cases) {
    const auto path = script(c.name, c.body);
    const auto start = Clock::now();
    auto r = run_helper_text(path, {}, 10, caps);
    // Far below the 10-second limit, so the endless helpers were stopped by the cap and not by the
    // timeout.
    EXPECT_LT(seconds_since(start), 2.0) << c.name;
    if (c.answer) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), path + " printed more than 1000 bytes") << c.name;
    }
    EXPECT_TRUE(no_children_left()) << c.name;
  }
  // No polling is needed, as the helper is a direct child and was reaped before the call returned.
  EXPECT_TRUE(process_over(std::stoi(read_text(file("endless.pid")))));
}

TEST_F(HelperRunnerTest, CappedStandardErrorIsStillQuotedFromItsStart) {
  const auto path = script("fails-loudly", "printf '  why: ' >&2; yes because | head -c 100000 >&2; exit 4");
  auto r = run_helper_text(path, {}, 10, HelperCaps{.out = 1000, .err = 600});
  ASSERT_FALSE(r.has_value());
  std::string quoted = "why: ";
  while (quoted.size() < 500) quoted += "because\n";
  // "why: " is 5 bytes and 62 repeats of 8 bring it to 501, so the cut drops the last newline. The
  // cap of 600 less the two trimmed blanks still leaves enough for a full quote.
  EXPECT_EQ(r.error(), path + " exited with exit status: 4: " + quoted.substr(0, 500));
}

TEST_F(HelperRunnerTest, TimeLimitKillsTheHelperAndItsChildren) {
  const std::string child_pid = file("child.pid");
  const std::string helper_pid = file("helper.pid");
  // The background sleep inherits both pipes and would hold them open for 30 seconds if only the
  // shell were killed. Both ids are written before the script waits, so they are there when the
  // limit strikes.
  const auto path =
      script("slow", "echo $$ > " + helper_pid + "; sleep 30 & echo $! > " + child_pid + "; printf 'partial'; wait");
  const auto start = Clock::now();
  auto r = run_helper(path, {}, 1);
  const double took = seconds_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), path + " timed out after 1s");
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.8);  // the group kill frees the pipes at once, without waiting out the grace
  EXPECT_TRUE(no_children_left());
  const pid_t helper = std::stoi(read_text(helper_pid));
  const pid_t sleeper = std::stoi(read_text(child_pid));
  EXPECT_TRUE(process_over(helper));
  // The sleeper lost its parent and is reaped by another process, so its end may show a little
  // later than the helper's.
  EXPECT_TRUE(process_over_within(sleeper, milliseconds(1000)));
}

TEST_F(HelperRunnerTest, DescendantHoldingThePipesDoesNotHoldTheCaller) {
  const std::string child_pid = file("child.pid");
  // The shell exits at once while the sleep keeps the pipes open, so end of file would come only
  // after 30 seconds. The call must return the answer without it, and the sleep must end too.
  const auto path = script("forker", "sleep 30 & echo $! > " + child_pid + "; printf 'done'; exit 0");
  const auto start = Clock::now();
  auto r = run_helper_text(path, {}, 10);
  const double took = seconds_since(start);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "done");
  EXPECT_LT(took, 2.5);
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(process_over_within(std::stoi(read_text(child_pid)), milliseconds(1000)));
}

TEST_F(HelperRunnerTest, StartFailuresCarryTheSystemText) {
  const auto not_executable = file("plain");
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {file("missing"), "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  // Without any execute bit even root gets EACCES.
  for (const auto& c : cases) {
    auto r = run_helper_text(c.path, {"admins"}, 5);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), "failed to spawn " + c.path + ": " + c.text);
  }
  // A start that fails must leave no zombie behind either.
  EXPECT_TRUE(no_children_left());
}

TEST_F(HelperRunnerTest, OutputMustBeUtf8ButIsNotTrimmed) {
  const auto bad = script("ff", "printf 'ok\\377'");
  auto raw = run_helper(bad, {}, 5);
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // run_helper hands the bytes over unchecked; only run_helper_text tests the encoding.
  EXPECT_EQ(raw->out, "ok\xFF");
  auto text = run_helper_text(bad, {}, 5);
  ASSERT_FALSE(text.has_value());
  // "ok" fills indexes 0 and 1, so the stray byte is at index 2.
  EXPECT_EQ(text.error(), "helper output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");

  const auto spaced = script("spaced", "printf '  {}\\n\\n'; printf 'ignored' >&2");
  auto ok = run_helper_text(spaced, {}, 5);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // Blanks and newlines of the answer survive, unlike those around a quoted standard error, and
  // text on standard error does not disturb a successful call.
  EXPECT_EQ(*ok, "  {}\n\n");
}

}  // namespace
}  // namespace tessaro::plugins
