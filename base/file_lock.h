// An exclusive lock on a file between processes (flock), for work that one
// process at a time may do: the lock is held while the object lives and goes
// with the process, however it ends.
//
// Thread: a lock is taken, moved and released on one thread at a time.
#pragma once

#include <filesystem>
#include <optional>

namespace orvant {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock on `path` (created with mode 0600 when missing; a
  // symbolic link there is refused), waiting up to `waitSeconds` for a
  // holder to let go. None when it is still held then; throws
  // std::system_error when the file cannot be opened or locked.
  static std::optional<FileLock> acquire(const std::filesystem::path& path, double waitSeconds);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvant
