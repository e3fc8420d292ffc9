#include "vantrel/calibration/calibration_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>


namespace orvant::calibration_files {

namespace fs = std::filesystem;

namespace {

// Writes everything and closes the stream, whatever happens.
bool writeAndClose(std::FILE* file, std::string_view bytes) {
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return wrote && closed;
}

}  // namespace

std::optional<std::string> readAll(const fs::path& path, std::size_t maxBytes, RegularFileError* error) {
  // Only a regular file is read, so a FIFO or a device named like a
  // calibration file cannot block the caller (the profile scan runs on the
  // application's main thread).
  return readRegularFile(path, SymbolicLinks::follow, maxBytes, error);
}

ExclusiveWrite writeExclusive(const fs::path& path, std::string_view bytes) {
  // "x" creates the file with O_EXCL ("e": not inherited by children): it fails when the name is taken, also
  // by a link, so nothing existing is ever replaced or written through.
  std::FILE* file = std::fopen(path.c_str(), "wbxe");
  if (file == nullptr) return errno == EEXIST ? ExclusiveWrite::exists : ExclusiveWrite::failed;
  if (!writeAndClose(file, bytes)) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return ExclusiveWrite::failed;
  }
  return ExclusiveWrite::written;
}

bool writeReplacing(const fs::path& path, std::string_view bytes) {
  // The same care as for reading: a special file in the way fails the write
  // instead of blocking it, and only a regular file is emptied and written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  return writeAndClose(file, bytes);
}

}  // namespace orvant::calibration_files
