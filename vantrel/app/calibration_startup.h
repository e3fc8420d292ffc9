// The start-up's file work: bringing calibration files into the storage
// folder, reading the calibration in force and choosing a fallback when it
// cannot be read.
//
// Thread: the calibration application's main thread, at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/app/app_options.h"
#include "vantrel/calibration/calibration_profile.h"
#include "vantrel/calibration/gaze_calibration.h"

namespace orvant {

// "loaded calibration <path> (ax=... bx=... ay=... by=..., saved mean=...px)".
std::string loadedCalibrationLine(const std::filesystem::path& path, const LinearGazeCalibration& calibration);

// Reads one calibration file without blocking on a special file; nothing
// when it cannot be read or decoded. A file larger than any calibration is
// not read, and `log` (when given) receives the line that says so.
std::optional<LinearGazeCalibration> readCalibration(const std::filesystem::path& path, const LogSink& log = {});

struct StartupCalibration {
  std::filesystem::path calibrationPath;
  LinearGazeCalibration fitted;
  // Whether `fitted` was read from a calibration file (the asked-for one or
  // the fallback profile); false while it is the identity nobody saved.
  bool fromFile = false;
};

// Imports the calibration files of the calibration file's folder, the base
// folder and the store folder into the storage folder, switches to the
// managed copy of the calibration file when there is one, and reads it.
StartupCalibration importAndLoadCalibration(const CalibrationPlan& plan, const std::filesystem::path& storeFolder,
                                            const LogSink& log);

// After the first profile scan: with `pinned`, a missing calibration file
// keeps `fitted` as it is; without, the newest profile from the calibration
// file's folder takes its place when there is one.
void applyStartupFallback(bool pinned, const std::vector<CalibrationProfile>& profiles, StartupCalibration& state,
                          const LogSink& log);

}  // namespace orvant
