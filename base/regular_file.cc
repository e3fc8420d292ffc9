#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvant {

namespace {

std::optional<std::string> refuse(RegularFileError reason, RegularFileError* error) {
  if (error != nullptr) *error = reason;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::filesystem::path& path, SymbolicLinks links,
                                           std::size_t maxBytes, RegularFileError* error) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == SymbolicLinks::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return refuse(RegularFileError::unreadable, error);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return refuse(RegularFileError::unreadable, error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return refuse(RegularFileError::notRegularFile, error);
  }
  if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
    ::close(fd);
    return refuse(RegularFileError::tooLarge, error);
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
      ::close(fd);
      return refuse(RegularFileError::unreadable, error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > maxBytes) {
      ::close(fd);
      return refuse(RegularFileError::tooLarge, error);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace orvant
