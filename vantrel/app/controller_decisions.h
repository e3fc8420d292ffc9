// Decisions of the calibration application's controller that need no window:
// where the calibration window goes, which property lists give the version,
// what an uploader's end comes to, and in which order a finished accuracy
// run's effects happen. The controller (`AppDelegate`) carries them out with
// Qt; tests call them directly.
//
// Thread: no shared state; the calibration application's main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/app/app_info.h"

namespace orvant {

// A rectangle in screen coordinates.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The calibration window: with "--windowed" a titled, closable 1280 x 800
// window 80 points in from the screen's top-left corner; otherwise the whole
// screen, borderless and above other windows.
struct CalibrationWindowFrame {
  ScreenRect frame;
  bool borderless = true;

  friend bool operator==(const CalibrationWindowFrame&, const CalibrationWindowFrame&) = default;
};
CalibrationWindowFrame calibrationWindowFrame(const ScreenRect& screen, bool windowed);

// The screen used when no screen can be found at all.
inline constexpr ScreenRect kFallbackScreen{0, 0, 1280, 800};

// The two property lists the version is read from: the bundle that encloses
// the executable, and "Info.plist" in the parent of the executable's folder
// (only when that file exists).
struct VersionKeySources {
  BundleVersionKeys mainBundle;
  std::optional<BundleVersionKeys> infoPlistFile;
};
VersionKeySources versionKeySources(const std::optional<std::filesystem::path>& executable);

// The uploader's status as the controller tells it apart: its exit code, and
// -1 for a crash that left no code of its own.
int uploaderStatus(int exitCode, bool crashed);
// The line logged when the uploader ends with `status`; none for success.
std::optional<std::string> uploaderEndLine(int status);

// The effects of a finished and measured accuracy run, in the order they
// happen.
enum class AccuracyStep {
  reportSaveFailure,      // log line and the modal alert; the file in force stays
  adoptSavedCalibration,  // the new file is in force and pinned
  appendAccuracyLog,
  enqueueAccuracyReport,  // and the uploader, when configured
  writeSummaryLine,
  refreshProfiles,
  presentResultCard,
};
std::vector<AccuracyStep> accuracyFinishSteps(bool calibrationSaved);

// "new calibration could not be saved; existing calibration remains unchanged
// at <path>".
std::string calibrationNotSavedLine(const std::filesystem::path& calibrationPath);

}  // namespace orvant
