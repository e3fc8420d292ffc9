/*
 * Derives what the application says about itself from sources handed in, never from the process:
 * readBuildInfo loads an optional JSON object beside the executable, buildInfoText pulls non-empty
 * strings from it, and maskedLicenseTag and bundleVersion take the first usable candidate in a
 * fixed order. deviceClass reads and trims a model-name file. Unreadable or malformed input never
 * fails; it falls through to the next candidate or a fixed default.
 */
#include "vantrel/app/app_info.h"


#include "base/bounded_json.h"
#include "vantrel/calibration/calibration_files.h"

namespace orvant {

namespace fs = std::filesystem;

namespace {

// Text of only spaces and tabs gives an empty string; otherwise end is at or after begin, so " a
// b\t" gives "a b".
std::string trimSpacesAndTabs(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// The first `count` characters (Unicode scalars of UTF-8 text; a stray byte
// counts as one).
std::string prefixCharacters(std::string_view text, size_t count) {
  // i counts bytes and taken counts characters: each step takes one lead byte, then skips
  // continuation bytes (10xxxxxx), so "é" with count 1 yields both of its bytes.
  size_t i = 0;
  for (size_t taken = 0; i < text.size() && taken < count; ++taken) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Trimming comes before the emptiness test, so a value of only spaces counts as unset.
std::optional<std::string> nonBlank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = trimSpacesAndTabs(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<nlohmann::json> readBuildInfo(const std::optional<fs::path>& executableFolder) {
  // An empty folder counts as unknown, so no file is read relative to the current directory.
  if (!executableFolder || executableFolder->empty()) return std::nullopt;
  std::optional<std::string> bytes = calibration_files::readAll(*executableFolder / "build_info.json");
  if (!bytes) return std::nullopt;
  std::optional<nlohmann::json> json = readBoundedJson(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

std::optional<std::string> buildInfoText(const std::optional<nlohmann::json>& buildInfo, const char* key) {
  if (!buildInfo || !buildInfo->is_object()) return std::nullopt;
  auto it = buildInfo->find(key);
  if (it == buildInfo->end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> maskedLicenseTag(const std::optional<std::string>& accountEmail,
                                            const std::optional<nlohmann::json>& buildInfo,
                                            const std::optional<std::string>& accountToken) {
  // The e-mail wins over everything else: "abcdefghijklmnop@x" gives "abcdefghijkl@…", and
  // "abcdefgh" without "@" gives "abcdef…".
  if (std::optional<std::string> email = nonBlank(accountEmail)) {
    size_t at = email->find('@');
    if (at != std::string::npos) return prefixCharacters(email->substr(0, at), 12) + "@…";
    return prefixCharacters(*email, 6) + "…";
  }
  // The customer id is returned as stored, neither trimmed nor shortened.
  if (std::optional<std::string> customer = buildInfoText(buildInfo, "customer_id")) return customer;
  if (std::optional<std::string> token = nonBlank(accountToken)) return prefixCharacters(*token, 4) + "…";
  return std::nullopt;
}

std::string bundleVersion(const std::optional<nlohmann::json>& buildInfo, const BundleVersionKeys& mainBundle,
                          const std::optional<BundleVersionKeys>& infoPlistFile) {
  if (std::optional<std::string> label = buildInfoText(buildInfo, "release_label")) return *label;
  if (mainBundle.releaseLabel && !mainBundle.releaseLabel->empty()) return *mainBundle.releaseLabel;
  if (mainBundle.shortVersion && !mainBundle.shortVersion->empty()) return *mainBundle.shortVersion;
  if (infoPlistFile) {
    // The file's release label wins whenever it is a text, even an empty one,
    // which then ends the search.
    std::optional<std::string> chosen =
        infoPlistFile->releaseLabel ? infoPlistFile->releaseLabel : infoPlistFile->shortVersion;
    if (chosen && !chosen->empty()) return *chosen;
  }
  return kDefaultAppVersion;
}

std::string deviceClass(const fs::path& productNameFile) {
  std::optional<std::string> bytes = calibration_files::readAll(productNameFile);
  if (!bytes) return "Mac";
  // The kernel ends the value with a line feed; the name itself is what is
  // between the white space.
  const char* kSpace = " \t\r\n\v\f";
  size_t begin = bytes->find_first_not_of(kSpace);
  if (begin == std::string::npos) return "Mac";
  size_t end = bytes->find_last_not_of(kSpace);
  std::string name = bytes->substr(begin, end - begin + 1);
  // A value cut at its first zero byte, as a C string would be.
  name = name.substr(0, name.find('\0'));
  return name.empty() ? "Mac" : name;
}

}  // namespace orvant
