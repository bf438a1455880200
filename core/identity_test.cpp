// Tests of the identity checks against the real procfs, real namespaces and the real account database.
#include "core/identity.h"

#include "core/account_batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#include "core/testing/test_support.h"

namespace tessaro::core {
namespace {

namespace fs = std::filesystem;

using test_support::in_child;

// Flattens the three outcomes into one string, so that a single comparison covers both verdict and
// error text, and a child process can hand the outcome back as plain text.
std::string describe(const std::expected<bool, std::string>& r) {
  if (!r) return "failed: " + r.error();
  return *r ? "true" : "false";
}

// Reads to the end of the stream instead of asking for a size first, since procfs files report a
// size of 0. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private mount namespace, so bind mounts vanish with the child.
bool private_mounts() {
  // The order matters: unshare gives this process its own copy of the mount table, but the copied
  // mounts may still be shared with the old namespace. Making the whole tree private stops later
  // bind mounts from propagating back to the host. False when either step is refused, for example
  // without the needed privilege.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A map passes with exactly one non-blank line, whose three fields read 0, 0 and 4294967295. The
// fields are compared as text, not as numbers: "00" and "+0" equal zero and are still refused.
// Blank lines and a carriage return do not count, but a second filled line does, even when it
// repeats the first.
TEST(UidMap, OnlyTheSingleHostIdentityLineCounts) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"         0          0 4294967295\n", true},
      {"0 0 4294967295", true},
      {"\n  \n0\t0\t4294967295\r\n\n \t\n", true},
      {"0\xC2\xA0"
       "0\xE2\x80\x83"
       "4294967295\n",
       true},  // Unicode white space separates fields
      {"0 0 4294967295\n0 0 4294967295\n", false},
      {"0 0 4294967295\n1 1 1\n", false},
      {"0 0 4294967294\n", false},
      {"0 100000 65536\n", false},
      {"0 0 1\n", false},
      {"0 0 4294967295 0\n", false},
      {"0 0\n4294967295\n", false},
      {"00 0 4294967295\n", false},
      {"+0 0 4294967295\n", false},
      {"0 0 4294967295x\n", false},
      {"", false},
      {"\n\r\n  \n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_identity_uid_map(c.text), c.expected) << '"' << c.text << '"';
}

// Compares three functions with a direct read of the map, so the test holds both on a host and in
// a container when run as an ordinary user. Privilege needs both halves: uid 0 and the host's
// identity map.
TEST(Namespace, HostProcfsGivesTheMapVerdict) {
  const auto result = check_initial_user_namespace("/proc");
  ASSERT_TRUE(result.has_value()) << result.error();
  const bool host_identity = is_identity_uid_map(read_file("/proc/self/uid_map"));
  EXPECT_EQ(*result, host_identity);
  EXPECT_EQ(in_initial_user_namespace(), host_identity);
  EXPECT_EQ(is_privileged(), ::getuid() == 0 && host_identity);
  // Run as root inside a remapped user namespace, the comparisons above would still agree; this
  // line makes such a run fail openly.
  if (::getuid() == 0) { EXPECT_TRUE(host_identity) << "these tests expect to run as root on the host"; }
}

// Each path stops the check at a different stage: a directory that opens but lies on another file
// system, a path that does not open, and a directory that is on procfs but has no entry named
// self. The messages say /proc whatever root was passed in.
TEST(Namespace, SomethingOtherThanProcfsFails) {
  const fs::path dir = fs::temp_directory_path();
  EXPECT_EQ(describe(check_initial_user_namespace(dir.c_str())), "failed: /proc is not on procfs");
  EXPECT_EQ(describe(check_initial_user_namespace("/nonexistent-proc")), "failed: cannot open /proc");
  EXPECT_EQ(describe(check_initial_user_namespace("/proc/self")), "failed: cannot read the link self");
}

TEST(Namespace, SubstitutedObjectsAreRejected) {
  if (::getuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const fs::path fake = fs::temp_directory_path() / ("tessaro-uid-map-" + std::to_string(::getpid()));
  // The content is that of a genuine host map, so reading the text alone would give true. The
  // cases below therefore pass only if the check looks at where the file comes from.
  std::ofstream(fake) << "0 0 4294967295\n";
  // From top to bottom: an ordinary file over the map, another procfs file over the map, another
  // process's directory over the child's own, and a directory reached through the cwd link, which
  // lies outside procfs. The second and third are on procfs, so the file system type alone cannot
  // tell them apart from the real objects.
  const struct {
    std::string source;  // "$pid" stands for the child's own process directory
    std::string target;
    const char* expected;
  } cases[] = {
      {fake.string(), "/proc/self/uid_map", "failed: /proc/self/uid_map is not on procfs"},
      {"/proc/self/gid_map", "/proc/self/uid_map", "failed: /proc/self/uid_map is not the inode procfs lists"},
      {"/proc/1", "$pid", "failed: /proc/self is not the directory procfs lists"},
      {"/proc/self/cwd", "$pid", "failed: /proc/self is not on procfs"},
  };
  for (const auto& c : cases) {
    // One child per case, so a mount made for one case is gone before the next begins.
    const std::string got = in_child([&] {
      if (!private_mounts()) return std::string("no mount namespace");
      // Resolved inside the child, because only there does getpid() name the process whose
      // directory is to be covered. /proc/self is a symbolic link to that numbered directory.
      const std::string target = c.target == "$pid" ? "/proc/" + std::to_string(::getpid()) : c.target;
      if (::mount(c.source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount failed");
      // Reports both forms of the check: the first keeps the reason for a failure, the second has
      // to turn that same failure into a plain false.
      return describe(check_initial_user_namespace("/proc")) + (in_initial_user_namespace() ? " true" : " false");
    });
    if (got == "no mount namespace") GTEST_SKIP() << got;
    EXPECT_EQ(got, std::string(c.expected) + " false") << c.source << " over " << c.target;
  }
  fs::remove(fake);
}

// The iterator's own descriptor is counted too. It adds the same amount to each call, so it
// cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Namespace, EveryHandleIsClosedOnEveryPath) {
  const std::size_t before = open_descriptors();
  // Mixes the ordinary path with two that fail after a directory has been opened. A handle left
  // open in any of them would raise the count by 50 or more.
  for (int i = 0; i < 50; ++i) {
    (void)check_initial_user_namespace("/proc");
    (void)check_initial_user_namespace("/proc/self");
    (void)check_initial_user_namespace(fs::temp_directory_path().c_str());
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Runs the namespace test in a new user namespace whose uid map the parent writes.
std::string check_in_user_namespace(const std::string& map) {
  // ready tells the parent that the child has tried to enter its namespace, go tells the child
  // that the map is in place, and result carries the child's answer back.
  int ready[2], go[2], result[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    char byte = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
    // Blocks until the parent is done with the map; checking earlier would see an empty uid_map in
    // every case.
    [[maybe_unused]] auto r = ::read(go[0], &byte, 1);
    const std::string out =
        describe(check_initial_user_namespace("/proc")) + " privileged=" + (is_privileged() ? "yes" : "no");
    [[maybe_unused]] auto w2 = ::write(result[1], out.data(), out.size());
    ::_exit(0);
  }
  char byte = 0;
  [[maybe_unused]] auto r = ::read(ready[0], &byte, 1);
  std::string out = byte == 'y' ? "" : "no user namespace";
  // The temporary stream is flushed and closed at the end of this statement, so the map is in
  // place before the go byte is sent. An empty argument leaves the map unwritten.
  if (byte == 'y' && !map.empty()) { std::ofstream("/proc/" + std::to_string(pid) + "/uid_map") << map; }
  [[maybe_unused]] auto w = ::write(go[1], "x", 1);
  ::close(result[1]);
  // Reads until the child exits, which works only because the parent has just closed its own copy
  // of the write end.
  out += test_support::read_until_end(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // result[1] is not in the list because it was closed before the read; closing it twice could hit
  // an unrelated descriptor.
  for (int fd : {ready[0], ready[1], go[0], go[1], result[0]}) ::close(fd);
  return out;
}

TEST(Namespace, ContainerUserNamespaceIsNotTheHost) {
  if (::getuid() != 0) GTEST_SKIP() << "writing a child's uid map needs root";
  // The second map does lead to host uid 0, but covers one id instead of the full range, so it
  // must not count as the host either.
  const struct {
    std::string map;
    const char* expected;
  } cases[] = {
      {"0 100000 65536\n", "false privileged=no"},
      {"0 0 1\n", "false privileged=no"},
      {"", "false privileged=no"},  // no map written: the file is empty
  };
  for (const auto& c : cases) {
    const std::string got = check_in_user_namespace(c.map);
    if (got == "no user namespace") GTEST_SKIP() << got;
    EXPECT_EQ(got, c.expected) << c.map;
  }
}

TEST(Accounts, LookupsInTheRealAccountDatabase) {
  // 99 is neither of the uids expected here, so a failed lookup cannot pass as a match.
  EXPECT_EQ(uid_for_user_name("root").value_or(99), 0u);
  EXPECT_EQ(user_name_for_uid(0).value_or(""), "root");
  EXPECT_EQ(uid_for_user_name("nobody").value_or(99), 65534u);
  EXPECT_FALSE(user_name_for_uid(4000000123u).has_value());

  // The explicit length of 6 keeps the NUL and the x. Cut off at the NUL, the name would read
  // "root" and be found.
  const std::string with_nul("root\0x", 6);
  for (const std::string& name : {std::string("tessaro-no-such-user"), with_nul, std::string()}) {
    auto r = uid_for_user_name(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::UserNotFound);
    EXPECT_EQ(r.error().message(), "User not found: " + name);
  }
}

// Four entries are added to a copy of the real account file: one of about 100 KB that must be
// found, one of about 1.1 MB that must fail, one whose name is not valid UTF-8, and one that
// repeats uid 4242.
TEST(Accounts, LargeEntriesNeedRetriesAndHaveACeiling) {
  if (::getuid() != 0) GTEST_SKIP() << "replacing the account file needs root";
  const fs::path passwd = fs::temp_directory_path() / ("tessaro-passwd-" + std::to_string(::getpid()));
  std::ofstream(passwd) << read_file("/etc/passwd") << "tessarobig:x:4242:4242:" << std::string(100000, 'g')
                        << ":/nonexistent:/bin/false\n"
                        << "tessaro\xFFlatin:x:4244:4244::/nonexistent:/bin/false\n"
                        << "tessarotwin:x:4242:4242::/nonexistent:/bin/false\n"
                        << "tessarohuge:x:4243:4243:" << std::string(1100000, 'h') << ":/nonexistent:/bin/false\n";
  // The bind mount is made in the child's private namespace, so other processes keep seeing the
  // real account file.
  const std::string got = in_child([&] {
    if (!private_mounts()) return std::string("no mount namespace");
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return std::string("bind failed");
    std::string out;
    auto big = uid_for_user_name("tessarobig");
    out += big ? std::to_string(*big) : big.error().message();
    out += " " + user_name_for_uid(4242).value_or("none");
    auto huge = uid_for_user_name("tessarohuge");
    out += " | " + (huge ? std::to_string(*huge) : huge.error().message());
    out += " | " + user_name_for_uid(4243).value_or("none");
    out += " " + user_name_for_uid(4244).value_or("none");
    // One pass over the database: the first entry of a uid wins, bad names and strangers are absent.
    const auto names = names_for_uids({0, 4242, 4244, 4000000123u});
    // at() throws for an absent key, so this also shows that every requested uid has an entry,
    // with an empty value where no usable name exists. That is why the size is 4 with only two
    // names found.
    out += " | " + std::to_string(names.size()) + " " + names.at(0).value_or("none") + " " +
           names.at(4242).value_or("none") + " " + names.at(4244).value_or("none") + " " +
           names.at(4000000123u).value_or("none");
    return out;
  });
  // Removed before the skip below, so the large file goes away on both paths.
  fs::remove(passwd);
  if (got == "no mount namespace") GTEST_SKIP() << got;
  // errno 34 is ERANGE on Linux: the entry did not fit the largest buffer tried. The lookup by
  // name reports it, while the lookup by uid gives no name.
  EXPECT_EQ(got,
            "4242 tessarobig | User lookup failed for tessarohuge: errno 34 | none none | 4 root tessarobig none none");
}

}  // namespace
}  // namespace tessaro::core
