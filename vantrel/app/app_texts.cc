/*
 * Turns the controller's state into the strings and view values shown on the calibration window,
 * the status menu and the status page. renderTexts runs once per tick: it formats the menu line,
 * maps the usable raw sample through the fitted map, picks the view mode from whichever run is
 * open and still has a target, and builds the status lines. statusFeedValues separately derives
 * the engine state and which calibration file counts as selected. Two private helpers keep the
 * numeric output in printf style.
 */
#include "vantrel/app/app_texts.h"

#include <cmath>
#include <cstdio>

namespace orvant {

namespace fs = std::filesystem;

namespace {

// Formats into a 512-byte stack buffer first. snprintf reports the full length even when it
// truncates, so a longer result is formatted again into a string of that length plus the
// terminator: n = 600 gives 601 bytes, which are then resized to 600. A negative return yields an
// empty string.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof buffer, pattern, values...);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern, values...);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The integer part as "%lld" would print it; a value outside the range of
// 64-bit integers (or not a number) prints as 0.
std::string integerPart(double value) {
  // 9.2e18 stays below the largest 64-bit value (about 9.22e18), so the cast cannot overflow.
  // Truncation goes toward zero, so 2560.9 prints as 2560 and -0.5 as 0.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return "0";
  return std::to_string(static_cast<long long>(value));
}

// How long after arming the mode line asks the user to hold still.
constexpr double kHoldStillSeconds = 0.2;

}  // namespace

std::string statusDisplayText(const std::string& status) {
  std::string text = status;
  bool wordStart = true;
  for (char& c : text) {
    // Underscores become spaces before the separator test, so they also start a new word.
    if (c == '_') c = ' ';
    unsigned char u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n') {
      wordStart = true;
      continue;
    }
    // Only ASCII bytes are recased, so "TRACKING" becomes "Tracking". Bytes of multi-byte UTF-8
    // characters pass through unchanged but still end the word start.
    if (u < 0x80) c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
    wordStart = false;
  }
  return text;
}

std::string menuBarTitle(const std::string& status, double ageSec) {
  // Compares the raw engine status, not the display text. The age bound is strict, so a sample
  // exactly 0.3 s old already shows the ellipsis.
  return status == "tracking" && ageSec < kUsableSampleMaxAge ? "👁 ✓" : "👁 …";
}

std::string screenText(double physicalWidth, double physicalHeight) {
  return integerPart(physicalWidth) + "x" + integerPart(physicalHeight);
}

RenderOutput renderTexts(const RenderInput& in) {
  RenderOutput out;
  const std::string status = statusDisplayText(in.latestStatus);
  const std::string model = in.engineModelId.value_or("?");
  const std::string profile = in.profileName.value_or("default");
  const std::optional<GazeAccuracyResult> noResult;
  // A null pointer is read as an empty result through the local empty optional, so later code
  // tests only one optional.
  const std::optional<GazeAccuracyResult>& result = in.accuracyResult ? *in.accuracyResult : noResult;

  out.menuBarTitle = menuBarTitle(in.latestStatus, in.latestAge);
  out.menuLine = format("Gaze: %s · FPS %.1f · %s · model %s · profile %s", status.c_str(), in.fps,
                        in.device.c_str(), model.c_str(), profile.c_str());
  if (result) out.menuLine += format(" · mean %.0fpx", result->meanPx);

  if (in.usable) {
    // The raw and calibrated gaze are set together, so the Raw/Calibrated status line appears
    // exactly when a usable sample exists.
    out.gazePoint = in.fitted.apply(in.usable->x, in.usable->y);
    out.rawGaze = in.usable;
  }

  const std::optional<GazeCalibrationSession> noRun;
  const std::optional<GazeCalibrationSession>& calibration = in.calibrationSession ? *in.calibrationSession : noRun;
  const std::optional<GazeCalibrationSession>& accuracy = in.accuracySession ? *in.accuracySession : noRun;
  // The calibration run goes first; an accuracy run is shown only alone.
  const bool calibrating = calibration.has_value();
  const GazeCalibrationSession* run = calibrating ? &*calibration : (accuracy ? &*accuracy : nullptr);
  // A run whose index has passed its last point falls through to idle, which also keeps the
  // indexing below in range.
  if (run != nullptr && run->pointIndex() < run->points().size()) {
    out.mode = calibrating ? ViewMode::calibrating : ViewMode::accuracy;
    out.target = run->points()[run->pointIndex()];
    out.modeLine = std::string(calibrating ? "CALIBRATION" : "ACCURACY TEST") + " " +
                   std::to_string(run->pointIndex() + 1) + "/" + std::to_string(run->points().size());
    if (!run->armedAt()) {
      out.modeLine += " — look at the target, then press SPACE (or click)";
    } else if (in.now - *run->armedAt() < kHoldStillSeconds) {
      out.modeLine += " — hold still…";
    } else {
      out.modeLine += " — collecting " + std::to_string(run->collectedAtCurrent()) + "/" +
                      std::to_string(run->samplesPerPoint());
    }
  } else {
    out.mode = ViewMode::idle;
    out.modeLine = result ? "Accuracy test complete. Review every point below; press A to test again or C to "
                            "recalibrate."
                          : "Press C to calibrate or A for accuracy. At each target, look steadily and press SPACE "
                            "(or click).";
  }

  out.statusLines.push_back("Kelvo Remote Gaze Calibration  (standalone)");
  out.statusLines.push_back(
      format("Status: %s   FPS: %.1f   Device: %s", status.c_str(), in.fps, in.device.c_str()));
  out.statusLines.push_back("Screen: " + screenText(in.physicalWidth, in.physicalHeight) + "px   Model: " + model);
  out.statusLines.push_back("Profile: " + profile + "   Cal: " + in.calibrationPath.filename().string());
  if (out.rawGaze && out.gazePoint) {
    out.statusLines.push_back(format("Raw: %.3f, %.3f   Calibrated: %.3f, %.3f", out.rawGaze->x, out.rawGaze->y,
                                     out.gazePoint->x, out.gazePoint->y));
  }
  if (result) {
    out.statusLines.push_back("Accuracy test complete");
    out.statusLines.push_back(
        format("Mean: %.1fpx   Median: %.1fpx   Max: %.1fpx", result->meanPx, result->medianPx, result->maxPx));
  }
  return out;
}

std::string accuracySummaryLine(const GazeAccuracyResult& result, const fs::path& activePath) {
  return format("vantrel: accuracy mean=%.0fpx median=%.0fpx max=%.0fpx (active %s)\n", result.meanPx,
                result.medianPx, result.maxPx, activePath.string().c_str());
}

std::string startupLine(const std::string& host, unsigned port, const fs::path& calibrationPath, double physicalWidth,
                        double physicalHeight) {
  return "vantrel: connecting to " + host + ":" + std::to_string(port) + ", calibration=" + calibrationPath.string() +
         ", screen " + screenText(physicalWidth, physicalHeight) + "px\n";
}

StatusFeedValues statusFeedValues(const std::string& status, bool demandEmpty,
                                  const std::optional<std::string>& engineModelId,
                                  const std::optional<std::string>& runtimeModelId,
                                  const std::vector<CalibrationProfile>& profiles, CalibrationInForceValue inForce,
                                  const fs::path& calibrationPath) {
  StatusFeedValues values;
  if (status == "disconnected") {
    values.engine = EngineStateValue::offline;
  } else if (status == "connecting") {
    values.engine = EngineStateValue::connecting;
  } else {
    // Any other status, such as "tracking", counts as connected: standby when nothing demands
    // samples, otherwise ready.
    values.engine = demandEmpty ? EngineStateValue::standby : EngineStateValue::ready;
  }
  values.modelReady = engineModelId.has_value();
  // A known engine model authorizes even while offline or connecting.
  values.authorized = values.engine == EngineStateValue::standby || values.engine == EngineStateValue::ready ||
                      values.modelReady;
  // The runtime model id wins over the engine's when both are present.
  values.modelId = runtimeModelId ? runtimeModelId : engineModelId;
  // A map that no file holds selects no file, not even the one whose path
  // the controller still keeps.
  if (inForce != CalibrationInForceValue::file) {
    values.calibration = inForce;
    return values;
  }
  // Paths are compared in standardized form, so two spellings of one file match. In that case
  // selected keeps the controller's spelling, not the profile's.
  const fs::path wanted = standardizedPath(calibrationPath);
  for (const CalibrationProfile& profile : profiles) {
    if (standardizedPath(profile.url) == wanted) {
      values.selected = calibrationPath;
      values.calibration = CalibrationInForceValue::file;
      return values;
    }
  }
  // The file was read once and its map is still served, but no listed file
  // holds it now.
  values.calibration = CalibrationInForceValue::unsaved;
  return values;
}

}  // namespace orvant
