// Identity checks: the host user namespace test through verified procfs handles, the caller, and
// account database lookups with a growing buffer.
#include "core/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "core/posix.h"
#include "core/text.h"

namespace tessaro::core {
namespace {

constexpr decltype(statfs::f_type) kProcSuperMagic = 0x9FA0;
// procfs lists process p's directory at this position plus p (after its own entries).
constexpr off_t kProcessPositionBase = 258;

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

using Check = std::expected<void, std::string>;

Check require_procfs(int fd, const char* failure) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0 || sfs.f_type != kProcSuperMagic) return std::unexpected(failure);
  return {};
}

std::optional<ino_t> inode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The inode number that a scan of the directory lists for the name, scanning from the position
// `from` (the duplicate shares the offset of the original handle, so it is always set).
std::optional<ino_t> listed_inode(int dir_fd, std::string_view name, off_t from) {
  UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy || ::lseek(copy.get(), from, SEEK_SET) != from) return std::nullopt;
  Dir dir(::fdopendir(copy.get()));
  if (dir.get() == nullptr) return std::nullopt;
  copy.release();  // now owned by dir
  while (const dirent* entry = ::readdir(dir.get())) {
    if (name == entry->d_name) return entry->d_ino;
  }
  return std::nullopt;
}

// A process directory is looked for where procfs lists it, which reads one entry instead of
// one per process on the host (the whole listing cost about 0.3 ms with 165 processes, and grows
// with them); when it is not there, the whole listing is scanned.
std::optional<ino_t> listed_inode(int dir_fd, std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec == std::errc{} && end == name.data() + name.size()) {
    if (auto inode = listed_inode(dir_fd, name, kProcessPositionBase + static_cast<off_t>(pid))) return inode;
  }
  return listed_inode(dir_fd, name, 0);
}

Check same_inode(int dir_fd, std::string_view name, int fd, const char* failure) {
  const auto listed = listed_inode(dir_fd, name);
  const auto actual = inode_of(fd);
  if (!listed || !actual || *listed != *actual) return std::unexpected(failure);
  return {};
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> fields;
  for (s = trim_start(s); !s.empty(); s = trim_start(s)) {
    std::size_t end = 0;
    while (end < s.size()) {
      if (trim_start(s.substr(end)).size() != s.size() - end) break;  // white space starts here
      ++end;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    }
    fields.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return fields;
}

// Runs a reentrant account-database query with a zero-filled buffer that doubles on ERANGE.
// Returns the query's error number (0 on success); on_entry sees the entry while its buffer lives.
template <class Query, class OnEntry>
int query_passwd(Query query, OnEntry on_entry) {
  for (std::size_t size = kPasswdBufferFirst;; size *= 2) {
    std::vector<char> buf(size);  // released at the end of each attempt, before the next one
    passwd entry{};
    passwd* result = nullptr;
    const int rc = query(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && size < kPasswdBufferLast) continue;
    if (rc != 0) return rc;
    if (result != nullptr) on_entry(*result);
    return 0;
  }
}

}  // namespace

bool is_identity_uid_map(std::string_view text) {
  std::optional<std::string_view> only;
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) {
      if (only) return false;
      only = line;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (!only) return false;
  const auto fields = split_white_space(*only);
  return fields.size() == 3 && fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295";
}

std::expected<bool, std::string> check_initial_user_namespace(const char* proc_path) {
  UniqueFd proc(::open(proc_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::unexpected("cannot open /proc");
  if (auto ok = require_procfs(proc.get(), "/proc is not on procfs"); !ok) return std::unexpected(ok.error());

  std::array<char, 32> link{};
  const ssize_t n = ::readlinkat(proc.get(), "self", link.data(), link.size());
  if (n < 0) return std::unexpected("cannot read the link self");
  if (static_cast<std::size_t>(n) >= link.size()) return std::unexpected("link target too long");
  const std::string pid(link.data(), static_cast<std::size_t>(n));
  if (!is_utf8(pid)) return std::unexpected("link target is not UTF-8");
  if (pid.find('\0') != std::string::npos) return std::unexpected("name contains NUL");

  UniqueFd self(::openat(proc.get(), pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (self.get() < 0) return std::unexpected("cannot open /proc/self");
  if (auto ok = require_procfs(self.get(), "/proc/self is not on procfs"); !ok) return std::unexpected(ok.error());
  if (auto ok = same_inode(proc.get(), pid, self.get(), "/proc/self is not the directory procfs lists"); !ok)
    return std::unexpected(ok.error());

  UniqueFd map(::openat(self.get(), "uid_map", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (map.get() < 0) return std::unexpected("cannot open /proc/self/uid_map");
  if (auto ok = require_procfs(map.get(), "/proc/self/uid_map is not on procfs"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = same_inode(self.get(), "uid_map", map.get(), "/proc/self/uid_map is not the inode procfs lists"); !ok)
    return std::unexpected(ok.error());

  auto text = read_to_end(map.get());
  if (!text) return std::unexpected("read failed");
  if (!is_utf8(*text)) return std::unexpected("uid_map is not UTF-8");
  return is_identity_uid_map(*text);
}

bool in_initial_user_namespace() {
  // A process never leaves its user namespace here, so the verdict is worked out once per
  // process (a run asks several times; each check scans /proc). Keyed by pid, so a forked child,
  // which may have entered a namespace of its own, works it out again.
  static std::atomic<std::int64_t> cached{0};  // pid * 2 + verdict; 0 while unknown
  const std::int64_t pid = ::getpid();
  const std::int64_t seen = cached.load(std::memory_order_relaxed);
  if (seen != 0 && seen / 2 == pid) return (seen % 2) != 0;
  const bool verdict = check_initial_user_namespace("/proc").value_or(false);
  cached.store(pid * 2 + (verdict ? 1 : 0), std::memory_order_relaxed);
  return verdict;
}

Caller current_caller() { return Caller{static_cast<std::int64_t>(::getuid()), in_initial_user_namespace()}; }

bool is_privileged() { return current_caller().privileged(); }

Result<std::uint32_t> uid_for_user_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(StatsError::user_not_found(std::string(name)));
  const std::string c_name(name);
  std::optional<std::uint32_t> uid;
  const int rc = query_passwd([&](passwd* entry, char* buf, std::size_t size,
                                  passwd** result) { return ::getpwnam_r(c_name.c_str(), entry, buf, size, result); },
                              [&](const passwd& entry) { uid = entry.pw_uid; });
  if (rc != 0) return std::unexpected(StatsError::user_lookup_failed(c_name, rc));
  if (!uid) return std::unexpected(StatsError::user_not_found(c_name));
  return *uid;
}

std::optional<std::string> user_name_for_uid(std::uint32_t uid) {
  std::optional<std::string> name;
  const int rc = query_passwd([&](passwd* entry, char* buf, std::size_t size,
                                  passwd** result) { return ::getpwuid_r(uid, entry, buf, size, result); },
                              [&](const passwd& entry) {
                                if (entry.pw_name != nullptr && is_utf8(entry.pw_name)) name = entry.pw_name;
                              });
  if (rc != 0) return std::nullopt;
  return name;
}

}  // namespace tessaro::core
