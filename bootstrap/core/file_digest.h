// The SHA-256 of a file on disk, read in 4 MiB chunks; the model store checks
// installed and staged releases with it.
//
// Thread: pure function of the file; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvant::FileDigest {

inline constexpr std::size_t kChunkBytes = 4u << 20;

// 64 lower-case hexadecimal digits. Throws std::system_error when the file
// cannot be opened or read.
std::string sha256(const std::filesystem::path& of);

}  // namespace orvant::FileDigest
