// What an accuracy test leaves behind: the line of the accuracy log, the
// input of the accuracy report and the uploader's command line.
//
// Thread: no shared state; the calibration application's main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accuracy/gaze_accuracy_report.h"
#include "vantrel/calibration/gaze_accuracy.h"

namespace orvant {

// Rounds to the nearest integer, halves away from zero.
long long roundHalfAway(double value);

struct AccuracyLogContext {
  std::chrono::system_clock::time_point now;
  std::optional<std::string> engineModelId;  // "unknown" when absent
  std::optional<std::string> profileName;    // "default" when absent
  std::filesystem::path calibrationPath;     // after the save
  double physicalWidth = 0;
  double physicalHeight = 0;
};

// One accuracy log object.
nlohmann::json accuracyLogEntry(const AccuracyLogContext& context, const GazeAccuracyResult& result);

// Appends the compact line and a line feed to "accuracy_log.jsonl" in
// `storeFolder` (created with its parents). Every failure is silent;
// returns whether the line was written.
bool appendAccuracyLogLine(const std::filesystem::path& storeFolder, const nlohmann::json& entry);

struct AccuracyReportContext {
  std::chrono::system_clock::time_point now;
  std::string modelId;
  std::string releaseId;
  std::string appVersion;
  std::string engine;
  std::string deviceClass;
  double physicalWidth = 0;
  double physicalHeight = 0;
};

GazeAccuracyReportInput accuracyReportInput(const AccuracyReportContext& context, const GazeAccuracyResult& result);

// "--upload-accuracy-outbox", the outbox, "--server", the service address and,
// when allowed, "--allow-insecure-service-url" last.
std::vector<std::string> uploaderArguments(const std::filesystem::path& outbox, const std::string& serviceURL,
                                           bool allowInsecureService);

}  // namespace orvant
