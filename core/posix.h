// Small POSIX building blocks: an owned file descriptor, close-on-exec pipes, posix_spawn
// attribute holders, a whole-stream read and a child reap that retry after signals.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

namespace tessaro::core {

/// Owns one file descriptor (negative means none) and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes the owned descriptor and takes fd instead.
  void reset(int fd = -1);
  /// Gives up ownership without closing.
  int release();

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// A close-on-exec pipe whose ends avoid descriptors 0 to 2, so that wiring a child's standard
/// streams onto 0-2 can never overwrite one end with another. The error is an errno value.
std::expected<Pipe, int> make_pipe();

/// posix_spawn file actions, destroyed with the holder; ok() is false when init failed.
class SpawnFileActions {
 public:
  SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions();
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

/// posix_spawn attributes, destroyed with the holder; ok() is false when init failed.
class SpawnAttr {
 public:
  SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr();
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

/// Whether something exists at path (its metadata, following symbolic links, can be read).
bool path_exists(const char* path);

/// Everything readable from fd up to end of stream. The error is the errno of a failed read.
std::expected<std::string, int> read_to_end(int fd);

/// Waits for the child to end and returns its wait status (0 when waiting failed).
int wait_for_child(pid_t pid);

/// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with huge pages, so
/// that filling a large buffer costs a page fault per 2 MiB instead of per 4 KiB. Advice only:
/// smaller buffers and kernels without huge pages are left as they are.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace tessaro::core
