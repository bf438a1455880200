// Tests of the POSIX building blocks with real descriptors, pipes and child processes.
#include "core/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

// Declared at global scope to name the C library's own variable; the spawn test passes it on so
// that the shell inherits this environment.
extern char** environ;

namespace tessaro::core {
namespace {

// F_GETFD only reads the flags, so probing changes nothing; it fails when the number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Expects an open descriptor, since the -1 of a failed call has the FD_CLOEXEC bit set as well.
bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(UniqueFd, ClosesExactlyOnceWhateverThePath) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { UniqueFd owned(raw); }
  EXPECT_FALSE(is_open(raw));

  // The kernel hands out the lowest free number, so this may well be the same value as before. It
  // is followed through two moves, after which just the last holder owns it.
  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd first(raw);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), raw);
  UniqueFd third;
  third = std::move(second);
  EXPECT_TRUE(is_open(raw));
  const int released = third.release();
  EXPECT_FALSE(third);
  // third is empty by now, so this must not close the number it once held.
  third.reset();
  EXPECT_TRUE(is_open(released));  // released descriptors are the caller's to close

  third.reset(released);
  third.reset();
  EXPECT_FALSE(is_open(released));
}

TEST(Pipe, EndsAreCloseOnExecAndCarryData) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  EXPECT_TRUE(is_cloexec(pipe->read.get()));
  EXPECT_TRUE(is_cloexec(pipe->write.get()));
  // Three bytes fit into the pipe's buffer, so writing before anyone reads does not block.
  ASSERT_EQ(::write(pipe->write.get(), "abc", 3), 3);
  // read_to_end returns only at end of stream, which comes once no write end is open.
  pipe->write.reset();
  EXPECT_EQ(read_to_end(pipe->read.get()).value_or("failed"), "abc");
}

// With the standard streams closed the kernel hands out 0-2 first; the ends must still avoid them.
TEST(Pipe, EndsAvoidTheStandardStreamsWhenTheyAreClosed) {
  // Closing 0 to 2 would cut off the test runner's own output, so it happens in a child, which
  // reports through its exit code.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    auto pipe = make_pipe();
    // Descriptors 0 to 2 must also be closed again afterwards: moving an end upwards may not leave
    // its original behind.
    const bool good = pipe && pipe->read.get() > 2 && pipe->write.get() > 2 && is_cloexec(pipe->read.get()) &&
                      is_cloexec(pipe->write.get()) && !is_open(0) && !is_open(1) && !is_open(2);
    ::_exit(good ? 0 : 1);
  }
  const int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReadToEnd, ReadsPastOneBufferAndReportsErrors) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  // More than twelve times the 16384-byte read buffer, and more than a Linux pipe holds by
  // default. The writer therefore needs its own thread, or it would block with nobody reading.
  const std::string big(200000, 'x');
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < big.size()) {
      const ssize_t n = ::write(pipe->write.get(), big.data() + done, big.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Ends the stream for the reader; without it the main thread would wait in read_to_end and
    // never reach the join.
    pipe->write.reset();
  });
  const auto text = read_to_end(pipe->read.get());
  writer.join();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), big.size());
  EXPECT_EQ(*text, big);

  // Duplicating and closing at once yields a number known to be unused, as the writer thread has
  // already finished.
  const int closed = ::dup(pipe->read.get());
  ::close(closed);
  EXPECT_EQ(read_to_end(closed), std::unexpected(EBADF));
}

TEST(PathExists, FollowsLinks) {
  char dir_template[] = "/tmp/tessaro-posix-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/file", link = dir + "/link", dangling = dir + "/dangling";
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // This link itself exists but its target does not, which tells a check that follows links from
  // one that does not.
  ASSERT_EQ(::symlink((dir + "/missing").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(path_exists(dir.c_str()));
  EXPECT_TRUE(path_exists(file.c_str()));
  EXPECT_TRUE(path_exists(link.c_str()));
  EXPECT_FALSE(path_exists(dangling.c_str()));
  EXPECT_FALSE(path_exists((dir + "/missing").c_str()));
  for (const auto& p : {link, dangling, file}) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
}

TEST(Spawn, HoldersRunAChildWithItsOutputInAPipe) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  SpawnFileActions actions;
  SpawnAttr attr;
  ASSERT_TRUE(actions.ok());
  ASSERT_TRUE(attr.ok());
  // The copy on descriptor 1 does not inherit close-on-exec, so it survives into the shell, while
  // both original pipe ends close there.
  ASSERT_EQ(::posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), 1), 0);
  // posix_spawn takes pointers to non-const characters, hence arrays instead of string literals.
  char sh[] = "/bin/sh";
  char flag[] = "-c";
  char script[] = "echo hello; exit 3";
  char* argv[] = {sh, flag, script, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, sh, actions.get(), attr.get(), argv, environ), 0);
  // The parent's write end has to go first, or the read below would not end when the shell exits.
  pipe->write.reset();
  EXPECT_EQ(read_to_end(pipe->read.get()).value_or("failed"), "hello\n");
  const int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(wait_for_child(pid), 0);  // already reaped: nothing to wait for
}

// The mapping flags ("VmFlags" of /proc/self/smaps) of the mapping that holds address.
std::string mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long begin = 0, end = 0;
    // Only the header line of a mapping, such as "7f00-7f80 rw-p", yields two numbers. Detail
    // lines yield fewer and leave inside as it was, so it still holds when that mapping's VmFlags
    // line arrives.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) inside = begin <= at && at < end;
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return {};
}

TEST(AdviseHugePages, AdvisesTheWholeHugePagesInsideTheBuffer) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(mode, modes);
  // The file lists all modes with the active one in brackets; where that is never, the advice has
  // no effect to look for.
  if (modes.find("[never]") != std::string::npos || modes.empty()) GTEST_SKIP() << "no huge pages here";
  constexpr std::size_t kMiB = 1 << 20;
  void* raw = ::mmap(nullptr, 8 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* base = static_cast<char*>(raw);
  // The first huge page that starts inside the buffer given below.
  char* aligned =
      reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base + 1) + 2 * kMiB - 1) & ~(2 * kMiB - 1));
  // Starting one byte in means the page at base is never whole, even if base is aligned. With base
  // at 2 MiB, the range runs from 2 MiB + 1 to 10 MiB, and 4 MiB to 10 MiB is advised.
  advise_huge_pages(base + 1, 8 * kMiB - 1);
  // "hg" is the flag the kernel shows for a mapping advised to use huge pages. The advice splits
  // the mapping, so the part at base has its own entry, without the flag.
  EXPECT_NE(mapping_flags(aligned + kMiB).find(" hg"), std::string::npos) << mapping_flags(aligned + kMiB);
  EXPECT_EQ(mapping_flags(base).find(" hg"), std::string::npos) << "a part smaller than a huge page keeps small pages";
  advise_huge_pages(base, 100);  // nothing whole inside: nothing changes
  ::munmap(raw, 8 * kMiB);
}

}  // namespace
}  // namespace tessaro::core
