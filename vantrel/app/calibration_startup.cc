/*
 * Settles which calibration file and map the application starts with. importAndLoadCalibration
 * copies profiles from three folders into the storage folder, follows the copy of the requested
 * file when one was made, and reads it. After the profile scan, applyStartupFallback reads the
 * chosen path again and, unless pinned, takes a profile from the same folder when that read fails.
 */
#include "vantrel/app/calibration_startup.h"

#include <cstdio>

#include "vantrel/calibration/gaze_calibration_store.h"

namespace orvant {

namespace fs = std::filesystem;

std::string loadedCalibrationLine(const fs::path& path, const LinearGazeCalibration& calibration) {
  // Without a stored mean the line reads "saved mean=n/apx".
  std::string mean = "n/a";
  if (calibration.accuracyMeanPx) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", *calibration.accuracyMeanPx);
    mean = buffer;
  }
  char coefficients[160];
  std::snprintf(coefficients, sizeof coefficients, "ax=%.3f bx=%.3f ay=%.3f by=%.3f", calibration.ax, calibration.bx,
                calibration.ay, calibration.by);
  return "loaded calibration " + path.string() + " (" + coefficients + ", saved mean=" + mean + "px)";
}

std::optional<LinearGazeCalibration> readCalibration(const fs::path& path, const LogSink& log) {
  GazeCalibrationStore::CalibrationFileRead read = GazeCalibrationStore::readCalibrationFile(path);
  // Only the too-large case is logged; any other read failure yields nothing without a message.
  if (read.error == GazeCalibrationStore::CalibrationFileRead::Error::tooLarge && log) {
    log(GazeCalibrationStore::calibrationFileTooLargeLine(path));
  }
  return read.calibration;
}

StartupCalibration importAndLoadCalibration(const CalibrationPlan& plan, const fs::path& storeFolder,
                                            const LogSink& log) {
  StartupCalibration state{plan.calibrationPath, LinearGazeCalibration::identity()};
  std::map<fs::path, fs::path> copies = CalibrationProfileImporter::importProfiles(
      {plan.calibrationPath.parent_path(), plan.baseDir, storeFolder}, plan.storageDirectory);
  // The lookup uses the standardized form of the path, so the copy is found however the plan
  // spelled it.
  auto copy = copies.find(standardizedPath(state.calibrationPath));
  if (copy != copies.end()) {
    // A copy that standardizes to the same path is adopted without a log line.
    bool moved = standardizedPath(copy->second) != standardizedPath(state.calibrationPath);
    state.calibrationPath = copy->second;
    if (moved) log("using managed calibration copy " + copy->second.string());
  }
  if (std::optional<LinearGazeCalibration> loaded = readCalibration(state.calibrationPath, log)) {
    state.fitted = *loaded;
    state.fromFile = true;
    log(loadedCalibrationLine(state.calibrationPath, *loaded));
  } else {
    log("no saved calibration at " + state.calibrationPath.string() + " — looking for a saved profile");
  }
  return state;
}

void applyStartupFallback(bool pinned, const std::vector<CalibrationProfile>& profiles, StartupCalibration& state,
                          const LogSink& log) {
  // Read again without a log sink, so a too-large file is reported only once, by the earlier load.
  if (readCalibration(state.calibrationPath)) return;
  if (pinned) {
    log("pinned calibration " + state.calibrationPath.filename().string() +
        " not present — this release must be calibrated (C)");
    return;
  }
  fs::path folder = standardizedPath(state.calibrationPath.parent_path());
  // The first listed profile whose folder matches is taken, so the order of the list decides which
  // one.
  for (const CalibrationProfile& profile : profiles) {
    if (standardizedPath(profile.url.parent_path()) != folder) continue;
    state.fitted = profile.calibration;
    state.calibrationPath = profile.url;
    state.fromFile = true;
    log("no calibration at the requested path — defaulting to most recent profile " + profile.url.string());
    return;
  }
  log("no saved calibration in " + state.calibrationPath.parent_path().string() +
      " — using identity until you calibrate (C)");
}

}  // namespace orvant
