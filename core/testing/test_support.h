// Helpers shared by the tests: a temporary directory of real files, a forked child that hands
// back one text through a pipe (optionally as another user), and a diagnostic record capture.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <grp.h>

#include "core/diag.h"

namespace tessaro::core::test_support {

/// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  /// file_mode is the mode write() gives when none is named. open_to_all makes the directory
  /// itself 0755, so that a child running as another user can reach the files.
  explicit TempDir(std::string_view prefix, mode_t file_mode = 0644, bool open_to_all = false) : file_mode_(file_mode) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (open_to_all) ::chmod(path_.c_str(), 0755);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    return write(name, content, file_mode_);
  }
  std::filesystem::path write(const std::string& name, const std::string& content, mode_t mode) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::filesystem::path path_;
  mode_t file_mode_;
};

/// Everything readable from fd until end of stream or a read error.
inline std::string read_until_end(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

/// Runs body in a forked child and returns what it returned (the child may change its identity,
/// namespaces and mounts without touching the test process).
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out = read_until_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

inline constexpr uid_t kNobody = 65534;

inline bool is_root() { return ::geteuid() == 0; }

/// in_child under uid/gid 65534 with no supplementary groups.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  return in_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      return "cannot change user";
    try {
      return body();
    } catch (const std::exception& e) { return std::string("exception: ") + e.what(); }
  });
}

struct DiagRecord {
  DiagLevel level;
  std::string text;
  bool operator==(const DiagRecord&) const = default;
};

/// Collects diagnostic records while alive.
class DiagCapture {
 public:
  DiagCapture() {
    previous_ = set_diag_sink([this](DiagLevel level, std::string_view text) {
      records_.push_back({level, std::string(text)});
    });
  }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;
  ~DiagCapture() { set_diag_sink(std::move(previous_)); }
  const std::vector<DiagRecord>& records() const { return records_; }

 private:
  DiagSink previous_;
  std::vector<DiagRecord> records_;
};

}  // namespace tessaro::core::test_support
