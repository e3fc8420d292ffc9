#include "bootstrap/core/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <memory>

#include "platform/net/sha256.h"

namespace orvant::FileDigest {

std::string sha256(const std::filesystem::path& of) {
  const int fd = ::open(of.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + of.filename().string());
  net::Sha256 hasher;
  // Left uninitialised: only the pages a read fills are touched, so a small
  // file does not pay for zeroing 4 MiB.
  const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  for (;;) {
    // Fill a whole chunk unless the file ends first, so every chunk but the
    // last is exactly 4 MiB.
    std::size_t filled = 0;
    while (filled < kChunkBytes) {
      const ssize_t got = ::read(fd, chunk.get() + filled, kChunkBytes - filled);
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
    if (filled < kChunkBytes) break;
  }
  ::close(fd);
  return hasher.finalizeHex();
}

}  // namespace orvant::FileDigest
