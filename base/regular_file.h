// Reading a file that outside hands may have replaced by something else: a
// FIFO or a device named like the file must neither block the caller nor be
// read, and the type is checked on the open descriptor, so nothing can be
// swapped in between the check and the read.
//
// Thread: any thread; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvant {

enum class SymbolicLinks { follow, refuse };

// The whole file, or nothing when it cannot be opened or read, is not a
// regular file, or (with `SymbolicLinks::refuse`) is a symbolic link.
std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           SymbolicLinks links = SymbolicLinks::follow);

}  // namespace orvant
