#include "vantrel/app/controller_decisions.h"

#include <system_error>

#include "platform/bundle/bundle.h"

namespace orvant {

namespace fs = std::filesystem;

CalibrationWindowFrame calibrationWindowFrame(const ScreenRect& screen, bool windowed) {
  if (!windowed) return {screen, /*borderless=*/true};
  return {{screen.x + 80, screen.y + 80, 1280, 800}, /*borderless=*/false};
}

VersionKeySources versionKeySources(const std::optional<fs::path>& executable) {
  VersionKeySources sources;
  if (!executable) return sources;
  if (std::optional<Bundle> bundle = Bundle::enclosing(*executable)) {
    sources.mainBundle = {bundle->stringValue("KelvoReleaseLabel"), bundle->shortVersion()};
  }
  // Info.plist beside the executable's folder (Contents/ in a bundle).
  const fs::path contents = executable->parent_path().parent_path();
  if (std::optional<Bundle> beside = Bundle::atPath(contents)) {
    std::error_code ec;
    if (fs::exists(beside->infoPlistPath(), ec)) {
      sources.infoPlistFile = BundleVersionKeys{beside->stringValue("KelvoReleaseLabel"), beside->shortVersion()};
    }
  }
  return sources;
}

int uploaderStatus(int exitCode, bool crashed) {
  // A crash has no exit code of its own; it is still a failed upload.
  if (crashed && exitCode == 0) return -1;
  return exitCode;
}

std::optional<std::string> uploaderEndLine(int status) {
  if (status == 0) return std::nullopt;
  return "accuracy upload deferred (code " + std::to_string(status) + ")";
}

std::vector<AccuracyStep> accuracyFinishSteps(bool calibrationSaved) {
  // The log line, the report and the result card follow also when the
  // calibration could not be saved; they then name the file still in force.
  std::vector<AccuracyStep> steps;
  steps.push_back(calibrationSaved ? AccuracyStep::adoptSavedCalibration : AccuracyStep::reportSaveFailure);
  steps.insert(steps.end(), {AccuracyStep::appendAccuracyLog, AccuracyStep::enqueueAccuracyReport,
                             AccuracyStep::writeSummaryLine, AccuracyStep::refreshProfiles,
                             AccuracyStep::presentResultCard});
  return steps;
}

std::string calibrationNotSavedLine(const fs::path& calibrationPath) {
  return "new calibration could not be saved; existing calibration remains unchanged at " + calibrationPath.string();
}

}  // namespace orvant
