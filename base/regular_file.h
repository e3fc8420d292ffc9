// Reading a file that outside hands may have replaced by something else: a
// FIFO or a device named like the file must neither block the caller nor be
// read, and the type is checked on the open descriptor, so nothing can be
// swapped in between the check and the read. A size bound keeps a large
// file from being read at all: the size on the open descriptor decides, and
// a file that grows while it is read past the bound is refused as well.
//
// Thread: any thread; no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace orvant {

enum class SymbolicLinks { follow, refuse };

// Why a file was not read.
enum class RegularFileError {
  unreadable,      // cannot be opened or read, or a refused symbolic link
  notRegularFile,  // a folder, a FIFO, a device, a socket
  tooLarge,        // more bytes than the bound
};

inline constexpr std::size_t kNoSizeBound = std::numeric_limits<std::size_t>::max();

// The whole file, or nothing when it cannot be opened or read, is not a
// regular file, (with `SymbolicLinks::refuse`) is a symbolic link, or holds
// more than `maxBytes` bytes; `error`, when given, then says which, and
// `errorNumber`, when given, the error number behind it: that of the call
// that failed for `unreadable` (ELOOP for a refused link), EISDIR for a
// folder and 0 for anything else with `notRegularFile`, EFBIG for `tooLarge`.
std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           SymbolicLinks links = SymbolicLinks::follow,
                                           std::size_t maxBytes = kNoSizeBound, RegularFileError* error = nullptr,
                                           int* errorNumber = nullptr);

}  // namespace orvant
