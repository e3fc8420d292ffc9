/*
 * Gives other tests a report built through the normal validating path, differing only in its
 * identifier.
 */
#pragma once

#include <chrono>
#include <vector>

#include "accuracy/gaze_accuracy_report.h"
#include "accuracy/uuid.h"

namespace orvant::test_support {

// A valid accuracy report with the given id, as vantrel queues one.
inline GazeAccuracyReport sampleAccuracyReport(const char* id) {
  GazeAccuracyReportInput input;
  input.reportID = *Uuid::parse(id);
  // Whole seconds, so the timestamp needs no truncation.
  input.testedAt = std::chrono::system_clock::from_time_t(1772358067);
  input.modelID = "m1";
  input.releaseID = "r1";
  input.appVersion = "0.3.0";
  input.engine = "coreml";
  input.deviceClass = "Mac14,2";
  input.screen = "1920x1080";
  input.meanPx = 10;
  input.medianPx = 9;
  input.maxPx = 30;
  // Thirteen equal errors satisfy the required point count.
  input.pointErrorsPx = std::vector<double>(13, 10.0);
  return GazeAccuracyReport::make(input);
}

}  // namespace orvant::test_support
