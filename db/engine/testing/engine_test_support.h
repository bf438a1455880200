// Test helpers for the engine tests: a temporary directory, a diagnostic record capture, a child
// process running under another user id, and a small SQLite fixture writer.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/diag.h"

namespace tessaro::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-engine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct DiagRecord {
  core::DiagLevel level;
  std::string text;
  bool operator==(const DiagRecord&) const = default;
};

/// Collects diagnostic records while alive.
class DiagCapture {
 public:
  DiagCapture() {
    previous_ = core::set_diag_sink([this](core::DiagLevel level, std::string_view text) {
      records_.push_back({level, std::string(text)});
    });
  }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;
  ~DiagCapture() { core::set_diag_sink(std::move(previous_)); }
  const std::vector<DiagRecord>& records() const { return records_; }

 private:
  core::DiagSink previous_;
  std::vector<DiagRecord> records_;
};

inline bool is_root() { return geteuid() == 0; }

inline constexpr uid_t kNobody = 65534;

/// Runs `body` in a forked child under uid/gid 65534 and returns what it returned. The child never
/// returns into the test framework.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      out = "cannot change user";
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

/// Creates (or opens) an SQLite file and runs the statements; throws on failure.
inline void write_sqlite(const std::filesystem::path& file, const std::string& statements) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* error = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
  std::string text = error != nullptr ? error : (db != nullptr ? sqlite3_errmsg(db) : "open failed");
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

/// Binds a listening-capable Unix socket file at `path` (the descriptor is closed; the file stays).
inline void make_socket_file(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
  if (rc != 0) throw std::runtime_error("bind failed");
}

}  // namespace tessaro::db::testing
