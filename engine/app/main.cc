// brevix: the raw gaze service, or with "--selftest" the one-shot check of a
// model release.
//
// Service: load the vision library and both models, announce "model_ready",
// listen, announce "listening", start the camera and serve until the process is
// signalled or accepting fails. Every failure on the way ends the program with
// a "startup_error" line on standard error and exit status 2. No signal handler
// is installed.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/app/coreml_gaze_provider.h"
#include "engine/app/engine_options.h"
#include "engine/app/gaze_device_server.h"
#include "engine/app/self_test.h"
#include "engine/app/status_line.h"

namespace {

constexpr const char* kLandmarkSource = "mediapipe_tasks_c";

// The file this process runs from, whatever path it was started by.
std::optional<std::filesystem::path> executablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

int run(const std::vector<std::string>& arguments) {
  using namespace orvant;
  EngineOptions options;
  try {
    options = EngineOptions::parse(arguments, executablePath());
  } catch (const EngineOptionsError& error) {
    if (error.kind() != EngineOptionsError::Kind::help) throw;
    const std::string text = EngineOptions::usage() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  if (options.selfTest) {
    const SelfTestSummary summary = EngineSelfTest::run(
        {options.visionLibrary, options.taskModel, options.encoder, options.head, options.fixtureDirectory});
    writeStatusLine(stdout, summary.toJSON());
    return 0;
  }

  CoreMLGazeProvider provider(options.cameraIndex, options.visionLibrary, options.taskModel, options.encoder,
                              options.head);
  writeStatusLine(stdout, {{"type", "status"},
                           {"state", "model_ready"},
                           {"model_id", options.modelID},
                           {"device", provider.computeUnitLabel()},
                           {"landmark_source", kLandmarkSource},
                           {"server_variant", kServerVariant}});
  GazeDeviceServer server(options.host, options.port, options.modelID, provider.computeUnitLabel(), kLandmarkSource,
                          provider);
  server.serveForever();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (...) {
    orvant::writeErrorStatusLine(orvant::statusWithDetail("startup_error", orvant::currentExceptionText()));
    return 2;
  }
}
