// Reads model files out of the face landmarker's zip bundle
// ("face_landmarker.task") into memory. Nothing is written to disk, so entry
// names never reach the file system.
//
// Failures throw LandmarkerError with a text naming the bundle and the cause:
// a missing file, a file that is not a zip archive, a missing, encrypted,
// oversized or damaged entry.
//
// Thread: no shared state; one call reads the bundle from start to end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvant::face_landmarker {

// Upper bound of one model entry; the bundle's models are a few MiB.
inline constexpr uint64_t kMaxModelEntryBytes = 64ull << 20;

// The bytes of each named entry, in the order of `entries`.
std::vector<std::vector<uint8_t>> readTaskBundle(const std::string& path, const std::vector<std::string>& entries);

}  // namespace orvant::face_landmarker
