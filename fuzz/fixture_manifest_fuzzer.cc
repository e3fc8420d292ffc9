// The self-test fixture's manifest.json, which arrives with a downloaded
// release: it loads, or fails with the manifest error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/self_test_fixture_manifest.h"

namespace {

// Made once per process: mkdtemp fills in the X's in place, and a failure aborts because no input
// could be tested without the folder.
const std::filesystem::path& fixtureFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvant-fuzz-fixture-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Its destructor runs as static objects are destroyed at normal exit, removing the folder and its
// manifest; errors are ignored.
struct RemoveFolderAtExit {
  ~RemoveFolderAtExit() {
    std::error_code ignored;
    std::filesystem::remove_all(fixtureFolder(), ignored);
  }
} removeFolderAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // Every input overwrites the same manifest.json; the inner block closes the stream so the
    // bytes are flushed before load reads them.
    std::ofstream out(fixtureFolder() / "manifest.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    // The loaded manifest is discarded; any exception other than the manifest error escapes and
    // ends the run.
    orvant::SelfTestFixtureManifest::load(fixtureFolder());
  } catch (const orvant::SelfTestFixtureManifestError&) {
  }
  return 0;
}
