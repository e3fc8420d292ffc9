// The token handover mode: writes the stored account token into a pipe or
// socket that the starting process handed down, for another process to read.
// Exactly the token's bytes are written (no line feed); the token never
// appears in a log line.
//
// Thread: the main thread; blocks until the token is written.
#pragma once

#include <cstdint>

#include "bootstrap/core/model_access_token_store.h"

namespace orvant::doskin {

// Exit statuses of the handover.
inline constexpr int kHandoverWritten = 0;
inline constexpr int kHandoverNoToken = 4;
inline constexpr int kHandoverBadDescriptor = 6;

// Checks the descriptor (at least 3, open, a FIFO or a socket), loads the
// token and writes it. A reading end that is already closed does not raise
// SIGPIPE: the write fails with EPIPE, which is logged, and the handover
// exits with `kHandoverBadDescriptor`. Returns the exit status.
int runTokenHandover(std::int32_t fd, ModelAccessTokenStoring& tokenStore);

}  // namespace orvant::doskin
