// File reading and writing shared by the calibration store and the profile
// importer. Internal to this library.
//
// Thread: any thread; no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/regular_file.h"

namespace orvant::calibration_files {

// The whole file, or nothing when it cannot be opened or read, is not a
// regular file (a folder, a FIFO, a device) or holds more than `maxBytes`
// bytes (`error` says which); never blocks on a special file.
std::optional<std::string> readAll(const std::filesystem::path& path, std::size_t maxBytes = kNoSizeBound,
                                   RegularFileError* error = nullptr);

enum class ExclusiveWrite { written, exists, failed };

// Writes `bytes` to a new file at `path`; the write fails with `exists` when
// anything (even a dangling link) is already there. A partly written file is
// removed again.
ExclusiveWrite writeExclusive(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to `path`, replacing its content in place; fails without
// blocking when something other than a regular file is there.
bool writeReplacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvant::calibration_files
