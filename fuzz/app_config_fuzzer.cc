// vantrel's start-up files as the program reads them: the bytes become both
// config.json and build_info.json in a folder of this process, and go
// through the configuration search, the calibration plan and the version
// lookup.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel/app/app_info.h"
#include "vantrel/app/app_options.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::filesystem::path made = std::filesystem::temp_directory_path() /
                                 ("orvant-fuzz-app-config-" + std::to_string(::getpid()));
    return made;
  }();
  return path;
}

void writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The folder lives for one input only: libFuzzer may end the process
  // without running exit handlers, and nothing should stay behind.
  const std::filesystem::path& dir = folder();
  std::filesystem::create_directories(dir);
  writeFile(dir / "config.json", data, size);
  writeFile(dir / "build_info.json", data, size);

  const auto ignore = [](const std::string&) {};
  const std::optional<orvant::LoadedConfig> config =
      orvant::loadConfig((dir / "config.json").string(), std::nullopt, dir, ignore);
  if (config && config->remote) orvant::parseRemote(*config->remote);
  orvant::planCalibration(orvant::Args{}, config, dir);

  const std::optional<nlohmann::json> buildInfo = orvant::readBuildInfo(dir);
  orvant::buildInfoText(buildInfo, "customer_id");
  orvant::bundleVersion(buildInfo, orvant::BundleVersionKeys{}, std::nullopt);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
