/*
 * Resolves the per-user data folder through the platform helper, and the temporary folder, falling
 * back to /tmp on an error or an empty result.
 */
#include "vantrel/calibration/application_support.h"

#include <system_error>

#include "platform/system/home_directory.h"

namespace orvant {

namespace fs = std::filesystem;

std::optional<fs::path> applicationSupportDirectory() { return platform::userDataDirectory(); }

fs::path temporaryDirectory() {
  std::error_code ec;
  fs::path path = fs::temp_directory_path(ec);
  if (ec || path.empty()) return "/tmp";
  return path;
}

}  // namespace orvant
