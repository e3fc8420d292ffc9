// Small fixtures shared by the model delivery tests: temporary folders, file
// helpers, zip archives written with libarchive, and releases built from files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap/core/release_manifest.h"
#include "testing/support/test_support.h"

namespace orvant::delivery_testing {

// A fresh folder under the system's temporary folder, removed on destruction.
using test_support::TemporaryFolder;

std::string readFile(const std::filesystem::path& path);
// Creates parent folders as needed.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string sha256Hex(const std::string& bytes);

// One entry of a zip archive made for a test.
struct ZipEntry {
  enum class Kind { file, folder, symlink };
  Kind kind = Kind::file;
  std::string name;
  std::string contents;  // file contents, or the link's target
};

// Writes a zip archive holding exactly these entries, names as given.
void writeZip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);
// A zip of a folder on disk under the top-level name `topName`.
void writeZipOfFolder(const std::filesystem::path& archive, const std::filesystem::path& folder,
                      const std::string& topName);

// A release of the files already placed in `folder` at their roles' paths
// (sizes and digests computed); download addresses under `baseURL`.
ReleaseDescriptor describeFolder(const std::filesystem::path& folder, const std::string& releaseId,
                                 const std::string& modelId, ReleaseEngine engine,
                                 const std::string& baseURL = "https://files.invalid/");

// Writes small onnx release files (every required role) into `folder` and
// describes them; the contents depend on `seed`.
ReleaseDescriptor makeOnnxRelease(const std::filesystem::path& folder, const std::string& releaseId,
                                  const std::string& modelId, int seed);

// The bundle's Resources folder ($ORVANT_BUNDLE_CONTENTS/Resources).
std::filesystem::path bundleResources();

}  // namespace orvant::delivery_testing
