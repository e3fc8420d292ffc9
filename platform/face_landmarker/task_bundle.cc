/*
 * Reads named entries of a zip bundle into memory, returned in the order asked. readTaskBundle
 * checks that the path is an existing regular file, opens it with minizip and calls readEntry for
 * each name. readEntry finds the entry case-sensitively, refuses encrypted or oversized entries,
 * then reads the stream while checking the byte count against the declared size and the checksum
 * given on close. Every failure throws LandmarkerError naming the bundle path and entry.
 */
#include "platform/face_landmarker/task_bundle.h"

#include <unzip.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/face_landmarker/landmarker_error.h"

namespace orvant::face_landmarker {
namespace {

// Lets unique_ptr close the archive on every exit, including throws from readEntry.
struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

std::vector<uint8_t> readEntry(unzFile zip, const std::string& path, const std::string& entry) {
  auto fail = [&](const std::string& why) {
    return LandmarkerError("face landmarker model bundle " + path + ": " + entry + " " + why);
  };
  if (unzLocateFile(zip, entry.c_str(), /*iCaseSensitivity=*/1) != UNZ_OK) throw fail("is missing");
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    throw fail("cannot be read (damaged archive)");
  }
  // Bit 0 of the zip general-purpose flag marks an encrypted entry.
  if (info.flag & 1u) throw fail("is encrypted");
  if (info.uncompressed_size > kMaxModelEntryBytes) throw fail("is larger than 64 MiB");
  if (unzOpenCurrentFile(zip) != UNZ_OK) throw fail("cannot be opened (damaged archive)");
  std::vector<uint8_t> data(static_cast<size_t>(info.uncompressed_size));
  size_t filled = 0;
  // The declared size is only a claim: read until the stream ends and refuse
  // any byte beyond it.
  for (;;) {
    uint8_t extra = 0;
    // Once the buffer is full, reads go into a one-byte scratch: for a declared 10 bytes, after 10
    // are read a further read returning 1 means overrun, returning 0 means the end.
    uint8_t* dst = filled < data.size() ? data.data() + filled : &extra;
    const unsigned room = filled < data.size() ? static_cast<unsigned>(std::min<size_t>(data.size() - filled, 1u << 20)) : 1u;
    const int got = unzReadCurrentFile(zip, dst, room);
    if (got < 0) {
      unzCloseCurrentFile(zip);
      throw fail("cannot be read (damaged archive)");
    }
    if (got == 0) break;
    if (filled >= data.size()) {
      unzCloseCurrentFile(zip);
      throw fail("is longer than its declared size");
    }
    filled += static_cast<size_t>(got);
  }
  // The current file is closed before the size check, so a short entry also leaves it closed.
  const int closed = unzCloseCurrentFile(zip);
  if (filled != data.size()) throw fail("is shorter than its declared size");
  if (closed == UNZ_CRCERROR) throw fail("fails its checksum (damaged archive)");
  if (closed != UNZ_OK) throw fail("cannot be read (damaged archive)");
  return data;
}

}  // namespace

std::vector<std::vector<uint8_t>> readTaskBundle(const std::string& path, const std::vector<std::string>& entries) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    throw LandmarkerError("face landmarker model bundle not found: " + path);
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw LandmarkerError("face landmarker model bundle is not a file: " + path);
  }
  ZipHandle zip(unzOpen64(path.c_str()));
  if (!zip) throw LandmarkerError("face landmarker model bundle is not a zip archive: " + path);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(entries.size());
  // models[0] and models[1] in the landmarker follow this order.
  for (const std::string& entry : entries) out.push_back(readEntry(zip.get(), path, entry));
  return out;
}

}  // namespace orvant::face_landmarker
