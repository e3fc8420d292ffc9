#include "platform/system/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace orvant::platform {

void fillWithSystemRandom(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Blocks only until the kernel's generator is first seeded at boot.
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace orvant::platform
