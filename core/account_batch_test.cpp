// Tests of the many-at-once account questions: which name sources can be listed, the bounded
// lookups, and both directions against a replaced account database.
#include "core/account_batch.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/test_support.h"

namespace tessaro::core {
namespace {

using namespace std::chrono_literals;

TEST(PasswdSources, ListedCompletelyOnlyWhenEverySourceIsKnownToListAll) {
  const struct {
    const char* text;
    bool listed;
    bool synthesises;
  } cases[] = {
      {"passwd:         files systemd\ngroup: files systemd\n", true, true},
      {"passwd: files\n", true, false},
      {"# passwd: ldap\npasswd:\tfiles [NOTFOUND=return] systemd # a comment\n", true, true},
      {"passwd: files [ NOTFOUND=return ] systemd\n", true, true},
      {"passwd: files sss\n", false, false},
      {"passwd: compat\n", false, false},
      {"passwd: files ldap systemd\n", false, true},
      {"passwd:\n", false, false},  // the C library's default applies
      {"group: files\n", false, false},
      {"", false, false},
      {"passwd: files\npasswd: winbind\n", false, false},
      {"passwdx: ldap\npasswd: files\n", true, false},
  };
  for (const auto& c : cases) {
    const auto got = passwd_sources(c.text);
    EXPECT_EQ(got.listed_completely, c.listed) << c.text;
    EXPECT_EQ(got.synthesises_root_and_nobody, c.synthesises) << c.text;
  }
}

TEST(RunBounded, RunsEveryLookupWithAtMostTheWorkersAtOnce) {
  std::mutex m;
  int now = 0;
  int most = 0;
  std::vector<int> done(50, 0);
  const auto ran = run_bounded(done.size(),
                               [&](std::size_t i) {
                                 {
                                   std::lock_guard lock(m);
                                   most = std::max(most, ++now);
                                 }
                                 std::this_thread::sleep_for(2ms);
                                 std::lock_guard lock(m);
                                 --now;
                                 ++done[i];
                               },
                               {.workers = 4, .budget = 60s});
  EXPECT_EQ(ran, 50u);
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 50);
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 2);
}

TEST(RunBounded, StartsNothingAfterTheBudget) {
  std::atomic<int> started{0};
  const auto begin = std::chrono::steady_clock::now();
  const auto ran = run_bounded(1000,
                               [&](std::size_t) {
                                 ++started;
                                 std::this_thread::sleep_for(20ms);
                               },
                               {.workers = 2, .budget = 100ms});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(ran, static_cast<std::size_t>(started.load()));
  EXPECT_GE(ran, 2u);
  EXPECT_LE(ran, 20u);  // two workers for 100 ms of 20 ms lookups, with room for a slow machine
  EXPECT_LT(took, 2s);
}

// Runs body with /etc/passwd and /etc/nsswitch.conf replaced, in a private mount namespace.
std::string with_accounts(const std::string& passwd, const std::string& nsswitch,
                          const std::function<std::string()>& body) {
  if (::getuid() != 0) return "skip: replacing the account files needs root";
  test_support::TempDir dir("tessaro-accounts");
  const auto pw = dir.write("passwd", passwd);
  const auto ns = dir.write("nsswitch.conf", nsswitch);
  return test_support::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("skip: no mount namespace");
    if (::mount(pw.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(ns.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind failed");
    return body();
  });
}

// 40 accounts u5000..u5039, a second entry for 5000 and a name that is not UTF-8; no root or nobody.
std::string forty_accounts() {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "u" + std::to_string(5000 + i) + ":x:" + std::to_string(5000 + i) + ":1::/:/bin/false\n";
  return text + "twin:x:5000:1::/:/bin/false\nbad\xFFname:x:5100:1::/:/bin/false\nlate:x:5200:1::/:/bin/false\n";
}

std::string describe(const std::unordered_map<std::uint32_t, std::optional<std::string>>& names,
                     std::initializer_list<std::uint32_t> uids) {
  std::string out;
  for (const auto uid : uids) out += names.contains(uid) ? names.at(uid).value_or("-") + " " : "absent ";
  return out;
}

bool systemd_module_installed() {
  void* module = ::dlopen("libnss_systemd.so.2", RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) return false;
  ::dlclose(module);
  return true;
}

TEST(NamesForUids, OnePassSettlesTheMissesOfCompleteSources) {
  std::unordered_set<std::uint32_t> uids{0, 65534, 5100, 5200, 7777};
  for (std::uint32_t i = 0; i < 40; ++i) uids.insert(5000 + i);
  const auto ask = [&](LookupBound bound) {
    const auto names = names_for_uids(uids, bound);
    std::string out = std::to_string(names.size()) + ": " + describe(names, {5000, 5039, 5100, 5200, 7777, 0, 65534});
    std::vector<std::string> wanted{"u5001", "twin", "late", "nosuch", "root", "nobody"};
    for (int i = 0; i < 40; ++i) wanted.push_back("x" + std::to_string(i));
    const auto ids = uids_for_names(wanted, bound);
    out += "| " + std::to_string(ids.size()) + ":";
    for (const auto& n : wanted)
      if (ids.contains(n)) out += " " + n + "=" + std::to_string(ids.at(n));
    return out;
  };
  // files and systemd list everything except systemd's root and nobody, which are looked up (and
  // found only where systemd's module is installed: a minimal system lacks it).
  const std::string found_by_lookups = systemd_module_installed()
                                           ? "45: u5000 u5039 - late - root nobody | 5: u5001=5001 twin=5000 "
                                             "late=5200 root=0 nobody=65534"
                                           : "45: u5000 u5039 - late - - - | 3: u5001=5001 twin=5000 late=5200";
  std::string got = with_accounts(forty_accounts(), "passwd: files systemd\n", [&] { return ask({}); });
  if (got.starts_with("skip")) GTEST_SKIP() << got;
  EXPECT_EQ(got, found_by_lookups);
  // With no time for lookups at all the pass alone answers: so only root and nobody needed one.
  got = with_accounts(forty_accounts(), "passwd: files systemd\n", [&] { return ask({.workers = 1, .budget = 0ms}); });
  EXPECT_EQ(got, "45: u5000 u5039 - late - - - | 3: u5001=5001 twin=5000 late=5200");
  // A source that may not list everything: the misses are looked up, with the same answers.
  got = with_accounts(forty_accounts(), "passwd: files nosuchsource systemd\n", [&] { return ask({}); });
  EXPECT_EQ(got, found_by_lookups);
}

}  // namespace
}  // namespace tessaro::core
