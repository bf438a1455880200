// How to open the collector's SQLite file so that reading it never writes it: what the file's
// header and the -wal, -shm and -journal beside it say, and the causes of the files' faults.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tessaro::db {

enum class SqliteOpenMode {
  /// A rollback-journal file: a read-only connection never rolls a hot journal back (SQLite then
  /// refuses to read, which is the report's error) and leaves nothing behind.
  ReadOnly,
  /// A WAL file: read-write, so that closing the last connection can remove the -wal and -shm
  /// that reading created, but with no checkpoint on close unless the -wal is still empty.
  WalReadWrite,
  /// A WAL file on a read-only file system without its -shm, whose -wal is empty or absent:
  /// nothing can write it and every commit is in the file, so SQLite may read it without locks.
  Immutable,
};

/// The way to open `file`, or the reason it cannot be read correctly (a WAL file on a read-only
/// file system without its -shm whose -wal holds commits that the file lacks: SQLite would read
/// the file without them).
std::expected<SqliteOpenMode, std::string> plan_sqlite_open(const std::filesystem::path& file);

/// The URI that opens `file` as immutable (for SQLITE_OPEN_URI).
std::string immutable_uri(const std::filesystem::path& file);

/// True when the -wal beside `file` is absent or empty: nothing to checkpoint, so a close may
/// remove the -wal and -shm without writing the file.
bool wal_is_empty(const std::filesystem::path& file);

/// The cause of a failed read of `file` whose SQLite result code (extended) is `code`: the
/// engine's text made plain for a hot journal and for a lock that outlasted `lock_wait` (when
/// the connection waited at all); the engine's text otherwise.
std::string sqlite_read_failure(int code, std::string engine_text, const std::filesystem::path& file,
                                std::chrono::milliseconds lock_wait);

/// "the database was locked for 30 s by another session"
std::string lock_wait_text(std::chrono::milliseconds lock_wait);

/// The cause of a failed open: the path, the engine's text and the system's reason.
std::string sqlite_open_failure(const std::filesystem::path& file, const std::string& engine_text, int system_errno);

}  // namespace tessaro::db
