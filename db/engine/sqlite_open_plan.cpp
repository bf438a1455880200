// The open plan of an SQLite file from its header and its companion files, and the plain causes
// of the faults those files can hold.
#include "db/engine/sqlite_open_plan.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "core/posix.h"

namespace tessaro::db {
namespace {

// Bytes 18 and 19 of the header are the read and write format versions: 2 means WAL.
bool header_says_wal(const std::filesystem::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  std::array<unsigned char, 20> header{};
  const ssize_t got = ::pread(fd.get(), header.data(), header.size(), 0);
  return got == static_cast<ssize_t>(header.size()) && header[18] == 2 && header[19] == 2;
}

bool on_read_only_file_system(const std::filesystem::path& file) {
  struct statvfs fs {};
  return ::statvfs(file.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// The size of a companion file; -1 when it does not exist (or cannot be looked at).
long long companion_size(const std::filesystem::path& file, const char* suffix) {
  struct stat st {};
  const std::string name = file.string() + suffix;
  return ::stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string system_reason(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);  // GNU: the text, in buf or not
}

}  // namespace

std::expected<SqliteOpenMode, std::string> plan_sqlite_open(const std::filesystem::path& file) {
  if (!header_says_wal(file)) return SqliteOpenMode::ReadOnly;
  if (!on_read_only_file_system(file) || companion_size(file, "-shm") >= 0) return SqliteOpenMode::WalReadWrite;
  // Without a -shm SQLite cannot read a WAL file on a read-only file system; read as immutable,
  // it would ignore the -wal, so only a file whose commits are all in it may be read that way.
  if (companion_size(file, "-wal") <= 0) return SqliteOpenMode::Immutable;
  return std::unexpected(fmt::format(
      "{}: a WAL database on a read-only file system without its -shm file, and its -wal holds commits that are not "
      "yet in the database file: SQLite cannot read them there (copy the files to a writable place, or mount it "
      "read-write)",
      file.string()));
}

std::string immutable_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char ch : std::filesystem::absolute(file).string()) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("/-._~", ch) != nullptr) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri + "?immutable=1";
}

bool wal_is_empty(const std::filesystem::path& file) { return companion_size(file, "-wal") <= 0; }

std::string lock_wait_text(std::chrono::milliseconds lock_wait) {
  return fmt::format("the database was locked for {:g} s by another session",
                     static_cast<double>(lock_wait.count()) / 1000);
}

std::string sqlite_read_failure(int code, std::string engine_text, const std::filesystem::path& file,
                                std::chrono::milliseconds lock_wait) {
  if (code == SQLITE_READONLY_ROLLBACK) {
    return fmt::format(
        "{}: a writer stopped in the middle of a commit and left a hot journal, which SQLite must roll back before "
        "anyone may read the file; the report never writes the file: the collector rolls it back when it next opens "
        "it",
        file.string());
  }
  if ((code & 0xFF) == SQLITE_BUSY && lock_wait.count() > 0) return lock_wait_text(lock_wait);
  return engine_text;
}

std::string sqlite_open_failure(const std::filesystem::path& file, const std::string& engine_text, int system_errno) {
  std::string text = file.string() + ": " + engine_text;
  if (system_errno != 0) text += " (" + system_reason(system_errno) + ")";
  return text;
}

}  // namespace tessaro::db
