#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvant {

namespace {

struct Refusal {
  RegularFileError* error;
  int* errorNumber;

  std::optional<std::string> operator()(RegularFileError reason, int number) const {
    if (error != nullptr) *error = reason;
    if (errorNumber != nullptr) *errorNumber = number;
    return std::nullopt;
  }
};

// What a file that is not regular is refused with: EISDIR names a folder;
// there is no error number for the other kinds.
int notRegularNumber(mode_t mode) { return S_ISDIR(mode) ? EISDIR : 0; }

}  // namespace

std::optional<std::string> readRegularFile(const std::filesystem::path& path, SymbolicLinks links,
                                           std::size_t maxBytes, RegularFileError* error, int* errorNumber) {
  const Refusal refuse{error, errorNumber};
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == SymbolicLinks::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int openError = errno;
    // Some things that are no regular file cannot be opened at all (a
    // socket, a device without its driver): that is what stands there, not
    // a failure to read it.
    struct stat status {};
    const int looked = links == SymbolicLinks::refuse ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status);
    if (looked == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
      return refuse(RegularFileError::notRegularFile, notRegularNumber(status.st_mode));
    }
    return refuse(RegularFileError::unreadable, openError);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int statError = errno;
    ::close(fd);
    return refuse(RegularFileError::unreadable, statError);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return refuse(RegularFileError::notRegularFile, notRegularNumber(status.st_mode));
  }
  if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
    ::close(fd);
    return refuse(RegularFileError::tooLarge, EFBIG);
  }
  std::string bytes;
  char buffer[16384];
  while (true) {
    // One byte past the bound is enough to know that the file grew past it.
    const std::size_t room = maxBytes - std::min(maxBytes, bytes.size());
    const std::size_t ask = room >= sizeof buffer ? sizeof buffer : room + 1;
    const ssize_t n = ::read(fd, buffer, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int readError = errno;
      ::close(fd);
      return refuse(RegularFileError::unreadable, readError);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > maxBytes) {
      ::close(fd);
      return refuse(RegularFileError::tooLarge, EFBIG);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace orvant
