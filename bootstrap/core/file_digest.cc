#include "bootstrap/core/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <memory>

#include "platform/net/sha256.h"

namespace orvant::FileDigest {

std::string sha256(const std::filesystem::path& of) {
  const int fd = ::open(of.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + of.filename().string());
  net::Sha256 hasher;
  // A small file gets a buffer of its own size (one byte more, to see its
  // end in the same read) instead of a fresh 4 MiB; the digest does not
  // depend on how the bytes are split.
  std::size_t bufferBytes = kChunkBytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size >= 0 && static_cast<std::uint64_t>(info.st_size) < kChunkBytes) {
    bufferBytes = static_cast<std::size_t>(info.st_size) + 1;
  }
  const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(bufferBytes);
  for (;;) {
    // Fill the whole buffer unless the file ends first.
    std::size_t filled = 0;
    while (filled < bufferBytes) {
      const ssize_t got = ::read(fd, chunk.get() + filled, bufferBytes - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "read " + of.filename().string());
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled == 0) break;
    hasher.update(chunk.get(), filled);
    if (filled < bufferBytes) break;
  }
  ::close(fd);
  return hasher.finalizeHex();
}

}  // namespace orvant::FileDigest
