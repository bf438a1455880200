// Tests of brell detection with small real tool scripts in a temporary directory.
#include "plugins/brell_status.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "core/testing/test_support.h"

namespace tessaro::plugins {
namespace {

namespace fs = std::filesystem;
using Context = std::map<std::string, std::string>;

// Tool scripts are executable unless a case says otherwise.
class TempDir : public core::test_support::TempDir {
 public:
  TempDir() : core::test_support::TempDir("tessaro-brell", 0755) {}
};

// Names for the privileged argument, so that the calls below read clearly.
constexpr bool yes = true;
constexpr bool no = false;

const Context kStoppedContext{{"command", "service db_brell restart"}, {"util", "MySQL brell"}};
// The placeholders stay unfilled in the message; their values travel separately in the context
// map. Both are spelled out here, so a change of wording in the code fails these tests.
const char* const kStopped = "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service";

// The cases fix the order of the decisions. The marker on standard output wins over exit status
// and warnings, but on standard error it is ordinary text. After that, a nonzero exit, a death by
// signal or any byte on standard error is an error. Blank standard error counts too, because
// emptiness is tested before trimming, which leaves an empty output text. A tool that cannot be
// started gives the system's error text and no context.
TEST(BrellStatus, ToolAnswersBecomeStatuses) {
  TempDir dir;
  // Each line is 40 bytes, so 2000 of them make 80000, more than the usual 65536 bytes of a Linux
  // pipe. A runner that read one stream to its end before the other would block the script in the
  // case that fills both.
  const std::string big =
      "i=0; while [ $i -lt 2000 ]; do echo 'line of filler text for the pipe buffer'; i=$((i+1)); done";
  const struct {
    const char* name;
    std::string script;
    mode_t mode;
    BrellStatus expected;
  } cases[] = {
      {"stopped",
       "#!/bin/sh\necho \"error: can't connect to socket /var/run/brell\"\nexit 1\n",
       0755,
       {"error", kStopped, kStoppedContext}},
      {"stopped-ok-exit",
       "#!/bin/sh\nprintf 'x\\377y can'\"'\"'t connect to socket'\necho warn >&2\n",
       0755,
       {"error", kStopped, kStoppedContext}},
      {"marker-on-stderr",
       "#!/bin/sh\necho \"can't connect to socket\" >&2\n",
       0755,
       {"error", "brelladm error: %(output)s", Context{{"output", "can't connect to socket"}}}},
      {"warning",
       "#!/bin/sh\necho list ok\nprintf '  \\tWarning: slow reply\\n\\n' >&2\nexit 0\n",
       0755,
       {"error", "brelladm error: %(output)s", Context{{"output", "Warning: slow reply"}}}},
      {"silent-failure", "#!/bin/sh\nexit 2\n", 0755, {"error", "brelladm error: %(output)s", Context{{"output", ""}}}},
      {"blank-stderr",
       "#!/bin/sh\nprintf ' \\n\\t' >&2\n",
       0755,
       {"error", "brelladm error: %(output)s", Context{{"output", ""}}}},
      {"bad-utf8-stderr",
       "#!/bin/sh\nprintf 'bad \\377\\n' >&2\n",
       0755,
       {"error", "brelladm error: %(output)s", Context{{"output", "bad \xEF\xBF\xBD"}}}},
      {"killed", "#!/bin/sh\nkill -9 $$\n", 0755, {"error", "brelladm error: %(output)s", Context{{"output", ""}}}},
      {"argument-is-list",
       "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = list ] || echo \"args: $*\" >&2\n",
       0755,
       {"enabled", std::nullopt, std::nullopt}},
      {"stdin-is-null",
       "#!/bin/sh\nif read -r line; then echo \"stdin: $line\" >&2; fi\n"
       "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || echo 'stdin not null' >&2\n",
       0755,
       {"enabled", std::nullopt, std::nullopt}},
      {"both-streams-large",
       "#!/bin/sh\n(" + big + ") >&2\n" + big + "\necho \"can't connect to socket\"\n",
       0755,
       {"error", kStopped, kStoppedContext}},
      {"healthy", "#!/bin/sh\n" + big + "\nexit 0\n", 0755, {"enabled", std::nullopt, std::nullopt}},
      {"not-executable", "#!/bin/sh\nexit 0\n", 0644, {"error", "Permission denied (os error 13)", std::nullopt}},
      {"no-interpreter-line", "exit 0\n", 0755, {"error", "Exec format error (os error 8)", std::nullopt}},
  };
  for (const auto& c : cases) {
    const fs::path tool = dir.write(c.name, c.script, c.mode);
    // Uses the default limit of 15 seconds, which none of these scripts should come near.
    const BrellStatus got = detect_brell_status_with(tool, yes);
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
    EXPECT_EQ(got.context, c.expected.context) << c.name;
  }
}

// Peak resident memory of this process so far, in kilobytes.
long peak_rss_kb() {
  // This is a high-water mark that never falls, so only a difference between two readings says
  // anything. Children are not included, which keeps the memory of the scripts out of it.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(BrellStatus, HangingAndFloodingToolsEndAtTheLimitInBoundedMemory) {
  TempDir dir;
  // Five million bytes without a single newline, so code that waited for whole lines would have to
  // hold all of it.
  const std::string flood = "head -c 5000000 /dev/zero | tr '\\0' x";
  const std::string marker = "echo \"can't connect to socket\"";
  // The message names the tool's full path, which differs per case, and the limit of one second
  // passed below. What the tool wrote to standard error before the timeout is not quoted.
  const auto timed_out = [](const fs::path& tool) {
    return BrellStatus{"error", "brelladm error: %(output)s",
                       Context{{"output", tool.string() + " timed out after 1s"}}};
  };
  // A marker seen before the timeout still means a stopped service, because it is checked before
  // the failure of the run. In the split case the pause makes two reads likely: "can't conn" is 10
  // bytes, fits in the 22 kept from a 23-byte marker, and is joined to the next piece.
  const struct {
    const char* name;
    std::string script;
    bool hangs;  // else the stopped-service message
  } cases[] = {
      {"hangs", "echo \"partial\"; echo warning >&2; sleep 30", true},
      {"floods-forever", "yes 'no marker in this line'", true},
      {"floods-stderr-forever", "yes 'an endless warning' >&2", true},
      {"marker-then-hangs", marker + "; sleep 30", false},
      {"marker-split-across-reads", "printf \"can't conn\"; sleep 0.2; printf 'ect to socket'", false},
      {"marker-after-a-flood", flood + "; " + marker + "; " + flood, false},
  };
  // Read before the first case, so that growth in any of them counts.
  const long before = peak_rss_kb();
  for (const auto& c : cases) {
    const fs::path tool = dir.write(c.name, "#!/bin/sh\n" + c.script + "\n");
    const auto start = std::chrono::steady_clock::now();
    const BrellStatus got = detect_brell_status_with(tool, yes, std::chrono::seconds(1));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const BrellStatus expected = c.hangs ? timed_out(tool) : BrellStatus{"error", kStopped, kStoppedContext};
    EXPECT_EQ(got.status, expected.status) << c.name;
    EXPECT_EQ(got.message, expected.message) << c.name;
    EXPECT_EQ(got.context, expected.context) << c.name;
    // One second is the limit and the other is slack for ending the tool. The sleep of 30 seconds
    // may be a child of the shell that still holds the pipes, so waiting for them to close would
    // break this bound.
    EXPECT_LT(took, 2.0) << c.name;
  }
  // Gigabytes went through the pipes; none of it was kept.
  EXPECT_LT(peak_rss_kb() - before, 32 * 1024);
  // With no children left waitpid returns -1. It would return 0 for one still running and a
  // process id for one that ended without being reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every child is reaped";
}

// Output beyond the cap is dropped without turning the run into a failure of its own, and the tool
// can still finish writing and exit with 1.
TEST(BrellStatus, LongStandardErrorIsQuotedUpToItsCap) {
  TempDir dir;
  const fs::path tool =
      dir.write("chatty", "#!/bin/sh\nprintf ' first\\n' >&2; yes 'more warnings' | head -c 2000000 >&2; exit 1\n");
  const BrellStatus got = detect_brell_status_with(tool, yes);
  ASSERT_TRUE(got.context.has_value());
  const std::string& output = got.context->at("output");
  EXPECT_EQ(got.message, "brelladm error: %(output)s");
  // The script's leading space is gone, so the text is trimmed, and it is the beginning of the
  // stream that is kept, not the end.
  EXPECT_TRUE(output.starts_with("first\nmore warnings\nmore warnings\n")) << output.substr(0, 100);
  EXPECT_LE(output.size(), 64u * 1024u);
  // The lower bound shows that reading goes on until the cap is nearly full, rather than stopping
  // after the first piece.
  EXPECT_GE(output.size(), 60u * 1024u);
}

TEST(BrellStatus, MissingToolIsDisabledAndOnlyPrivilegedCallersRunIt) {
  TempDir dir;
  const fs::path ran = dir.path() / "ran";
  // The tool's only effect is to create this file, so its presence proves that the tool was
  // started.
  const fs::path tool = dir.write("brelladm", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::create_directory(dir.path() / "a-directory");
  fs::create_symlink(tool, dir.path() / "link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");

  // The check follows symbolic links and wants a regular file, so a directory and a dangling link
  // count as not installed, whoever asks.
  for (const auto& path : {dir.path() / "missing", dir.path() / "a-directory", dir.path() / "dangling"}) {
    for (const bool privileged : {yes, no}) {
      const BrellStatus got = detect_brell_status_with(path, privileged);
      EXPECT_EQ(got.status, "disabled") << path;
      EXPECT_FALSE(got.message.has_value());
      EXPECT_FALSE(got.context.has_value());
    }
  }

  const BrellStatus unprivileged = detect_brell_status_with(tool, no);
  EXPECT_EQ(unprivileged.status, "enabled");
  EXPECT_FALSE(unprivileged.message.has_value());
  // Must come before the privileged call below, which creates the file.
  EXPECT_FALSE(fs::exists(ran)) << "an ordinary caller must not start the tool";

  EXPECT_EQ(detect_brell_status_with(dir.path() / "link", yes).status, "enabled");
  EXPECT_TRUE(fs::exists(ran)) << "a privileged caller runs the tool, through a symbolic link too";
}

TEST(BrellStatus, NoDescriptorOrChildOutlivesTheCall) {
  TempDir dir;
  const fs::path ok = dir.write("ok", "#!/bin/sh\necho out; echo err >&2\n");
  const fs::path denied = dir.write("denied", "#!/bin/sh\n", 0644);
  // The iterator's own descriptor is counted too, but equally in both readings, so it cancels out.
  const auto count = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = count();
  // The two tools cover a run that completes and a start that fails. Over 20 rounds, a descriptor
  // lost in either path would add at least 20 to the count.
  for (int i = 0; i < 20; ++i) {
    (void)detect_brell_status_with(ok, yes);
    (void)detect_brell_status_with(denied, yes);
  }
  EXPECT_EQ(count(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every child is reaped";
  // Reads the errno left by the waitpid above, so nothing that may change it can be put between
  // the two. ECHILD confirms that there was no child, not some other failure.
  EXPECT_EQ(errno, ECHILD);
}

TEST(BrellConfig, EitherPathMayExistAsAnyKindOfFile) {
  TempDir dir;
  // Without any permission bits the file cannot be opened by an ordinary user, yet it counts as
  // present: only existence matters.
  const fs::path file = dir.write("file.xml", "<x/>", 0000);
  const fs::path folder = dir.path() / "folder.xml";
  fs::create_directory(folder);
  const fs::path missing = dir.path() / "missing.xml";
  const fs::path dangling = dir.path() / "dangling.xml";
  fs::create_symlink(missing, dangling);
  // A dangling link counts as missing, and one in first place does not keep the second path from
  // being looked at.
  const struct {
    fs::path first, second;
    bool expected;
  } cases[] = {
      {missing, missing, false}, {dangling, missing, false}, {file, missing, true},
      {missing, folder, true},   {dangling, file, true},     {folder, dangling, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brell_config_present_at(c.first, c.second), c.expected) << c.first << " " << c.second;
}

}  // namespace
}  // namespace tessaro::plugins
