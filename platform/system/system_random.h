// Random bytes straight from the kernel's generator. Nothing is kept in the
// process, so a forked child can never repeat what its parent draws.
//
// Thread: any thread.
#pragma once

#include <cstddef>

namespace orvant::platform {

// Fills `size` bytes at `data`; throws std::system_error when the kernel
// cannot give them.
void fillWithSystemRandom(void* data, std::size_t size);

}  // namespace orvant::platform
