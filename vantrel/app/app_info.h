// What the calibration application tells about itself and its machine: the
// account label on the status page, the version it shows and reports, the
// build information file and the machine's model name for accuracy reports.
//
// The sources (environment, files) are handed in so that every rule can be
// checked without touching the process's own state; the `...FromProcess`
// forms read the real ones.
//
// Thread: no shared state; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvant {

// "build_info.json" in `executableFolder` when it holds a JSON object.
std::optional<nlohmann::json> readBuildInfo(const std::optional<std::filesystem::path>& executableFolder);

// A text value of the build information that is not empty.
std::optional<std::string> buildInfoText(const std::optional<nlohmann::json>& buildInfo, const char* key);

// The account label: the account e-mail shortened to at most 12 characters
// before "@" and "@…" (or 6 characters and "…" without "@"), else the build's
// customer id, else the first 4 characters of the account token and "…".
// Values are trimmed of spaces and tabs; blank counts as unset.
std::optional<std::string> maskedLicenseTag(const std::optional<std::string>& accountEmail,
                                            const std::optional<nlohmann::json>& buildInfo,
                                            const std::optional<std::string>& accountToken);

// The version keys of one property list; a key holds a value only when it is
// a text.
struct BundleVersionKeys {
  std::optional<std::string> releaseLabel;  // "KelvoReleaseLabel"
  std::optional<std::string> shortVersion;  // "CFBundleShortVersionString"
};

inline constexpr const char* kDefaultAppVersion = "0.3.0";

// The first non-empty of: the build's "release_label", the main bundle's
// release label and short version; then the property-list file beside the
// executable's folder, whose release label (when a text) or else short
// version is taken when not empty; else "0.3.0".
std::string bundleVersion(const std::optional<nlohmann::json>& buildInfo, const BundleVersionKeys& mainBundle,
                          const std::optional<BundleVersionKeys>& infoPlistFile);

// The machine's model name as read from `productNameFile` (the DMI product
// name on Linux), trimmed of white space; "Mac" when it cannot be read or is
// empty.
std::string deviceClass(const std::filesystem::path& productNameFile = "/sys/class/dmi/id/product_name");

}  // namespace orvant
