// The texts and view values that the tick puts on the calibration window and
// the status menu, and the status feed that fills the status page: plain
// functions of the controller's state.
//
// Thread: no shared state; the calibration application's main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/app/calibration_runs.h"
#include "vantrel/calibration/calibration_profile.h"
#include "vantrel/calibration/gaze_accuracy.h"
#include "vantrel/calibration/gaze_calibration.h"
#include "vantrel/calibration/gaze_calibration_session.h"

namespace orvant {

// "no_face" -> "No Face": underscores become spaces, then every word gets an
// upper-case first letter and lower-case rest.
std::string statusDisplayText(const std::string& status);

// "👁 ✓" for a "tracking" sample younger than 0.3 s, else "👁 …".
std::string menuBarTitle(const std::string& status, double ageSec);

enum class ViewMode { idle, calibrating, accuracy };

struct RenderInput {
  double now = 0;
  std::optional<GazePoint> usable;
  std::string latestStatus;
  double latestAge = 0;
  std::optional<std::string> engineModelId;  // "?" when absent
  double fps = 0;
  std::string device;
  std::optional<std::string> profileName;  // "default" when absent
  const std::optional<GazeAccuracyResult>* accuracyResult = nullptr;
  std::filesystem::path calibrationPath;
  double physicalWidth = 0;
  double physicalHeight = 0;
  const std::optional<GazeCalibrationSession>* calibrationSession = nullptr;
  const std::optional<GazeCalibrationSession>* accuracySession = nullptr;
  LinearGazeCalibration fitted;
};

struct RenderOutput {
  std::string menuBarTitle;
  std::string menuLine;  // the status menu's first line
  // The view's fields; only meaningful while the calibration window is
  // visible.
  ViewMode mode = ViewMode::idle;
  std::optional<GazePoint> target;
  std::optional<GazePoint> gazePoint;
  std::optional<GazePoint> rawGaze;  // written only together with a gaze point
  std::string modeLine;
  std::vector<std::string> statusLines;
};

RenderOutput renderTexts(const RenderInput& input);

// "vantrel: accuracy mean=..px median=..px max=..px (active <path>)\n".
std::string accuracySummaryLine(const GazeAccuracyResult& result, const std::filesystem::path& activePath);

// "vantrel: connecting to host:port, calibration=<path>, screen WxHpx\n".
std::string startupLine(const std::string& host, unsigned port, const std::filesystem::path& calibrationPath,
                        double physicalWidth, double physicalHeight);

// "3840x2160": the integer parts.
std::string screenText(double physicalWidth, double physicalHeight);

enum class EngineStateValue { offline, connecting, standby, ready };

// Which calibration is in force: the map read from the calibration file
// (`calibrationPath`), a map fitted by a calibration run that no file holds
// (the accuracy run that would have saved it was left, or the save failed),
// or none (nothing was read, or the map was reset).
enum class CalibrationInForceValue { none, unsaved, file };

// The status page's engine-derived values and the calibration row: the
// calibration file in force is `selected` when it is among `profiles`. A
// file's map stays in force when the file is gone or can no longer be read,
// so the scan leaves it out: no listed file holds that map any more, and it
// counts as not saved.
struct StatusFeedValues {
  bool authorized = false;
  EngineStateValue engine = EngineStateValue::connecting;
  std::optional<std::string> modelId;
  std::optional<std::filesystem::path> selected;
  CalibrationInForceValue calibration = CalibrationInForceValue::none;
  bool modelReady = false;
};

StatusFeedValues statusFeedValues(const std::string& status, bool demandEmpty,
                                  const std::optional<std::string>& engineModelId,
                                  const std::optional<std::string>& runtimeModelId,
                                  const std::vector<CalibrationProfile>& profiles,
                                  CalibrationInForceValue inForce,
                                  const std::filesystem::path& calibrationPath);

}  // namespace orvant
