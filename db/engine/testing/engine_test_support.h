// Test helpers for the engine tests: the shared ones under their usual names, a small SQLite
// fixture writer and a socket file maker.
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

#include "core/testing/test_support.h"

namespace tessaro::db::testing {

using core::test_support::DiagCapture;
using core::test_support::DiagRecord;
using core::test_support::is_root;
using core::test_support::kNobody;
using core::test_support::run_as_nobody;

class TempDir : public core::test_support::TempDir {
 public:
  TempDir() : core::test_support::TempDir("tessaro-engine") {}
};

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
