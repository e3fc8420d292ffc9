/*
 * Builds the records an accuracy test leaves behind: a JSON object for the accuracy log, that
 * object appended as one line to a file in the store folder, the report input with a new random
 * identifier, and the uploader's command line. The log entry and the report input are both made
 * from a GazeAccuracyResult, and both use screenText for the physical screen size. Nothing is kept
 * between calls.
 */
#include "vantrel/app/accuracy_records.h"

#include <cmath>
#include <fstream>

#include "base/bounded_json.h"
#include "vantrel/app/app_texts.h"
#include "vantrel/calibration/gaze_calibration_store.h"

namespace orvant {

namespace fs = std::filesystem;

// NaN and infinity give 0. std::round sends halves away from zero, so 2.5 gives 3 and -2.5 gives
// -3.
long long roundHalfAway(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<long long>(std::round(value));
}

nlohmann::json accuracyLogEntry(const AccuracyLogContext& context, const GazeAccuracyResult& result) {
  nlohmann::json perPoint = nlohmann::json::array();
  // Points are numbered from 1, in the order of result.perPoint.
  int index = 1;
  for (const GazePointAccuracy& point : result.perPoint) {
    perPoint.push_back({{"index", index++},
                        {"target_x", point.target.x},
                        {"target_y", point.target.y},
                        {"mean_gaze_x", point.meanGaze.x},
                        {"mean_gaze_y", point.meanGaze.y},
                        {"error_px", point.errorPx}});
  }
  // Only the calibration file's name is logged, not its folder. The three summaries are whole
  // pixels, while the per-point values stay unrounded.
  return {{"ts", formatInternetDateTime(context.now)},
          {"model_id", context.engineModelId.value_or("unknown")},
          {"profile", context.profileName.value_or("default")},
          {"calibration_file", context.calibrationPath.filename().string()},
          {"screen", screenText(context.physicalWidth, context.physicalHeight)},
          {"mean_px", roundHalfAway(result.meanPx)},
          {"median_px", roundHalfAway(result.medianPx)},
          {"max_px", roundHalfAway(result.maxPx)},
          {"points", static_cast<int>(result.perPoint.size())},
          {"per_point", std::move(perPoint)}};
}

bool appendAccuracyLogLine(const fs::path& storeFolder, const nlohmann::json& entry) {
  std::string line = dumpJsonLossless(entry);
  // An empty dump leaves the log untouched and reports failure.
  if (line.empty()) return false;
  line += '\n';
  std::error_code ec;
  // The error code keeps a failure here from throwing. If the folder is still missing, the open
  // below fails instead.
  fs::create_directories(storeFolder, ec);
  // Opening in append mode keeps the earlier lines, and binary mode writes the line feed as it is.
  std::ofstream out(storeFolder / GazeCalibrationStore::kAccuracyLogFileName, std::ios::binary | std::ios::app);
  if (!out) return false;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.close();
  // Testing the stream after close reports a failed write or close as well.
  return static_cast<bool>(out);
}

GazeAccuracyReportInput accuracyReportInput(const AccuracyReportContext& context, const GazeAccuracyResult& result) {
  GazeAccuracyReportInput input;
  // Each call draws a new random report identifier.
  input.reportID = Uuid::random();
  input.testedAt = context.now;
  input.modelID = context.modelId;
  input.releaseID = context.releaseId;
  input.appVersion = context.appVersion;
  input.engine = context.engine;
  input.deviceClass = context.deviceClass;
  input.screen = screenText(context.physicalWidth, context.physicalHeight);
  input.meanPx = result.meanPx;
  input.medianPx = result.medianPx;
  input.maxPx = result.maxPx;
  // The per-point errors keep the order of result.perPoint.
  for (const GazePointAccuracy& point : result.perPoint) input.pointErrorsPx.push_back(point.errorPx);
  return input;
}

std::vector<std::string> uploaderArguments(const fs::path& outbox, const std::string& serviceURL,
                                           bool allowInsecureService) {
  std::vector<std::string> args = {"--upload-accuracy-outbox", outbox.string(), "--server", serviceURL};
  if (allowInsecureService) args.push_back("--allow-insecure-service-url");
  return args;
}

}  // namespace orvant
