// Runs the panel and brell helper calls against real scripts at their fixed paths, inside a
// private mount namespace so the host's files stay untouched.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/system_paths.h"
#include "plugins/brell_limits.h"
#include "plugins/panel_helper.h"
#include "plugins/split_call.h"

namespace tessaro::plugins {
namespace {

namespace fs = std::filesystem;

// Checks the helper calls from end to end by putting shell scripts at the helpers' fixed paths.
// The calls run in a forked child whose /usr/share is a new tmpfs; the child renders results and
// errors as one string and sends it through a pipe, and the parent compares it. Scripts that
// record their arguments append them to a log on that tmpfs, so the body must read the log before
// the child ends and the mount goes with it. Where the namespace or a mount is refused, this
// constant comes back instead and the test skips.
constexpr const char* kSkip = "skip: no private mount namespace here";

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      // A signal can interrupt the read before data arrives; ending there would cut the child's
      // text short.
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sets up the helper scripts (path -> body) in a child process that has its own mount
// namespace with a fresh file system over /usr/share, runs body there and returns its text.
std::string with_helpers(const std::map<std::string, std::string>& scripts, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // The new namespace starts with the host's propagation settings, so the tree is made private
    // before the tmpfs is mounted. On a shared tree the mount would show up on the host too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/share", "tmpfs", 0, "mode=0755") != 0) {
      result = kSkip;
    } else {
      for (const auto& [path, text] : scripts) {
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      }
      result = body();
    }
    const char* p = result.data();
    for (std::size_t left = result.size(); left > 0;) {
      // A pipe may accept only part of the text, so the loop goes on from the first unsent byte.
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading comes before waitpid: a child with more text than the pipe holds would block in write
  // while the parent waited for it.
  std::string out = read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The brell test logs here too while creating only the brell helper's directory, so it relies on
// that step making this one as well.
std::string log_path() { return fs::path(core::paths::kPanelHelper).parent_path() / "calls.log"; }

std::string read_log() {
  std::ifstream in(log_path());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "<" + n + ">";
  return out;
}

TEST(HelperCalls, PanelQuestionsUseTheirSubCommandsAndReadTheAnswers) {
  // The shell's printf repeats its format for each argument, so "res 1" logs as one field and a
  // split argument would show as two.
  const std::string script = "printf '%s|' \"$@\" >> " + log_path() + "; echo >> " + log_path() + R"(
case "$1" in
  admins) echo '["root", "admin"]' ;;
  reseller-users) printf '["%s-a", "%s-b"]\n' "$2" "$2" ;;
  user-info-sys) echo '{"users": [{"uid": 5, "username": "u5", "email": "", "locale": "", "display_name": "", "reseller": "r", "domain": "five.example"}], "unresolved": [{"uid": -3, "reason": "unknown"}]}' ;;
esac)";
  const std::string out = with_helpers({{core::paths::kPanelHelper, script}}, [] {
    std::string s;
    auto admins = panel_admins();
    s += admins ? joined(*admins) : admins.error();
    s += "\n";
    auto users = reseller_users("res 1");
    s += users ? joined(*users) : users.error();
    s += "\n";
    auto info = user_info({5, -3});
    if (info) {
      for (const auto& u : info->users) s += std::to_string(u.uid) + " " + u.username + " " + u.domain + ";";
    } else {
      s += info.error();
    }
    return s + "\n" + read_log();
  });
  if (out == kSkip) GTEST_SKIP() << out;
  EXPECT_EQ(out,
            "<root><admin>\n"
            "<res 1-a><res 1-b>\n"
            "5 u5 five.example;\n"
            "admins|\n"
            "reseller-users|res 1|\n"
            "user-info-sys|5|-3|\n");
}

TEST(HelperCalls, PanelFailuresArePassedOnAsMessages) {
  const std::string out = with_helpers({{core::paths::kPanelHelper, R"(
case "$1" in
  admins) echo '["root"] trailing' ;;
  *) echo '  helper broke  ' >&2; exit 4 ;;
esac)"}},
                                       [] { return panel_admins().error() + "\n" + user_info({1}).error(); });
  if (out == kSkip) GTEST_SKIP() << out;
  // After "t" the parser expects "true" and stops at the "a" of "trailing", the 12th byte, hence
  // column 12.
  EXPECT_EQ(out, std::string("failed to parse admins JSON: syntax error while parsing value - invalid literal; "
                             "last read: '\"root\"] tra'; expected end of input at line 1 column 12\n") +
                     core::paths::kPanelHelper + " exited with exit status: 4: helper broke");
}

TEST(HelperCalls, BrellLimitsAskForEveryNameAndKeepCompleteLimits) {
  const std::string script = "printf '%s|' \"$@\" >> " + log_path() + R"(
echo '{"alice": {"cpu": 400, "io": 5}, "bob": {"cpu": 400, "io": null}, "carol": {}}')";
  const std::string out = with_helpers({{core::paths::kBrellHelper, script}}, [] {
    std::string s;
    for (const auto& [name, limits] : brell_limits({"alice", "bob", "carol"})) {
      s += name + "=" + std::to_string(limits.cpu) + "," + std::to_string(limits.io) + ";";
    }
    return s + "\n" + read_log();
  });
  if (out == kSkip) GTEST_SKIP() << out;
  // Only alice has both numbers: bob's io is null and carol has neither. Her io of 5 comes back as
  // 5 * 1024 = 5120, and the single log line shows that one call carried all three names.
  EXPECT_EQ(out, "alice=400.000000,5120.000000;\nlimits|alice|bob|carol|");
}

TEST(HelperCalls, LongListsAreAskedInPartsAndAFailedPartFailsTheQuestion) {
  // Room for the path, the sub-command and two ids per call (ids here take 2 bytes plus a pointer).
  const std::string path = core::paths::kPanelHelper;
  // With 8-byte pointers a slot is 11 bytes: two characters, the terminator and the pointer. The
  // slot for "q" has one byte to spare, too little for a third id.
  const std::size_t room = (path.size() + 1) * 2 + sizeof(char*) + (3 + sizeof(char*)) * 3;
  const std::string script = "printf '%s|' \"$@\" >> " + log_path() + "; echo >> " + log_path() + R"(
case "$2" in 15) exit 7 ;; esac
echo "$2")";
  const std::string out = with_helpers({{path, script}}, [&] {
    const std::vector<std::string> ids{"11", "12", "13", "14", "15", "16"};
    std::string s;
    const auto collect = [&](std::string_view text) -> std::expected<void, std::string> {
      s += std::string(text.substr(0, 2)) + ";";
      return {};
    };
    auto ok = call_in_parts(path, {"q"}, std::span(ids).first(4), 30, collect, room);
    s += ok ? "ok\n" : ok.error() + "\n";
    // Six ids make three calls, and the last one, 15 and 16, exits with 7. Text from the first two
    // parts has already reached collect, so "11;13;" stands before the error.
    ok = call_in_parts(path, {"q"}, ids, 30, collect, room);
    s += ok ? "ok\n" : ok.error() + "\n";
    return s + read_log();
  });
  if (out == kSkip) GTEST_SKIP() << out;
  EXPECT_EQ(out, "11;13;ok\n11;13;" + path + " exited with exit status: 7: \n" +
                     "q|11|12|\nq|13|14|\nq|11|12|\nq|13|14|\nq|15|16|\n");
}

}  // namespace
}  // namespace tessaro::plugins
