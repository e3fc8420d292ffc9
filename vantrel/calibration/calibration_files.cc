#include "vantrel/calibration/calibration_files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace orvant::calibration_files {

namespace fs = std::filesystem;

namespace {

// Writes everything and closes the stream, whatever happens.
bool writeAndClose(std::FILE* file, std::string_view bytes) {
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return wrote && closed;
}

}  // namespace

std::optional<std::string> readAll(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return bytes;
}

ExclusiveWrite writeExclusive(const fs::path& path, std::string_view bytes) {
  // "x" creates the file with O_EXCL ("e": not inherited by children): it fails when the name is taken, also
  // by a link, so nothing existing is ever replaced or written through.
  std::FILE* file = std::fopen(path.c_str(), "wbxe");
  if (file == nullptr) return errno == EEXIST ? ExclusiveWrite::exists : ExclusiveWrite::failed;
  if (!writeAndClose(file, bytes)) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return ExclusiveWrite::failed;
  }
  return ExclusiveWrite::written;
}

bool writeReplacing(const fs::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  return writeAndClose(file, bytes);
}

}  // namespace orvant::calibration_files
