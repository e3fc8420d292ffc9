#include "vantrel/calibration/application_support.h"

#include <cstdlib>
#include <system_error>

namespace orvant {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // A relative value would name a different folder for every working folder.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> applicationSupportDirectory() {
  if (std::optional<fs::path> data = absoluteFromEnvironment("XDG_DATA_HOME")) return data;
  if (std::optional<fs::path> home = absoluteFromEnvironment("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

fs::path temporaryDirectory() {
  std::error_code ec;
  fs::path path = fs::temp_directory_path(ec);
  if (ec || path.empty()) return "/tmp";
  return path;
}

}  // namespace orvant
