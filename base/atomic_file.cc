/*
 * Writes a file by creating an exclusively named temporary beside it, writing and flushing it,
 * then renaming it onto the target, and reports the first step that failed. The temporary name is
 * built in writeFileAtomically from randomSuffix and recognised by isAtomicWriteTemporary, so both
 * depend on the two constants below. syncFolder runs only after a successful rename, and its
 * failure is reported apart from the write's error.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace orvant {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kRandomLength = 10;

// Maps each random byte to one of 36 characters, so the suffix always has kRandomLength
// characters.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomLength];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // An interrupted call is retried; any other failure leaves the remaining bytes to the fallback
    // below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  // getrandom only fails on kernels without it; the exclusive create below
  // still keeps two writers apart, so a weaker name is acceptable there.
  if (got < sizeof bytes) {
    const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&got));
    for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i % 8 * 8));
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return suffix;
}

// A zero errno becomes EIO so a failed step never reads as ok().
AtomicWriteResult failure(int error, std::string step) {
  AtomicWriteResult result;
  result.error = error == 0 ? EIO : error;
  result.step = std::move(step);
  return result;
}

bool writeAll(int fd, std::string_view bytes, int& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // A write that makes no progress would loop forever; it is reported as ENOSPC.
    if (wrote == 0) {
      error = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Moves `from` to `to` without ever replacing an existing `to`.
int renameExclusive(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean the flag is unsupported; any other, such as EEXIST, is returned as
  // is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Filesystems without RENAME_NOREPLACE: a hard link fails when the name is
  // taken, then the temporary name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string AtomicWriteResult::message(const fs::path& target) const {
  if (ok()) return {};
  return step + " " + target.filename().string() + ": " + std::generic_category().message(error);
}

bool isAtomicWriteTemporary(std::string_view name, std::string_view of) {
  // For target "a.json", ".a.json.tmp-" plus 10 characters is 22 long; infix = 22 - 10 - 5 = 7,
  // where ".tmp-" starts, and name[1..7) is "a.json". Only the suffix's length is checked, not its
  // characters.
  if (name.size() < 1 + kTemporaryInfix.size() + kRandomLength || name.front() != '.') return false;
  const std::size_t infix = name.size() - kRandomLength - kTemporaryInfix.size();
  if (name.substr(infix, kTemporaryInfix.size()) != kTemporaryInfix) return false;
  return of.empty() || name.substr(1, infix - 1) == of;
}

int syncFolder(const fs::path& folder) {
  // An empty parent, as for a bare file name, means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int status = ::fsync(fd);
  // errno is saved before close, which may change it.
  const int error = errno;
  ::close(fd);
  return status == 0 ? 0 : error;
}

int syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  const int status = ::fsync(fd);
  // errno is saved before close, which may change it.
  const int error = errno;
  ::close(fd);
  return status == 0 ? 0 : error;
}

AtomicWriteResult writeFileAtomically(const fs::path& target, std::string_view bytes, AtomicWriteOptions options) {
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty()) return failure(EINVAL, "name");

  fs::path temporary;
  int fd = -1;
  // Only a name collision draws a new suffix, up to 16 times; any other open failure ends the
  // write.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / ("." + name + std::string(kTemporaryInfix) + randomSuffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return failure(errno, "create");
  }
  if (fd < 0) return failure(EEXIST, "create");

  int error = 0;
  std::string step;
  // The mode is set after creation, so the umask that open applied does not change it.
  if (::fchmod(fd, options.mode) != 0) {
    error = errno;
    step = "chmod";
  } else if (!writeAll(fd, bytes, error)) {
    step = "write";
  } else if (::fsync(fd) != 0) {
    error = errno;
    step = "fsync";
  }
  // The descriptor is closed on every path; a close error is kept only when no earlier step
  // failed, so the first failure is reported.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    step = "close";
  }
  if (error == 0) {
    if (options.exclusive) {
      error = renameExclusive(temporary, target);
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
      error = errno;
    }
    if (error != 0) step = "rename";
  }
  // The temporary is removed after any failed step, including a failed rename.
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure(error, step);
  }
  AtomicWriteResult result;
  // Reached only after the rename; a folder flush failure leaves error at 0, so the result stays
  // ok().
  result.folderSyncError = syncFolder(folder);
  return result;
}

}  // namespace orvant
