/*
 * Checks the records made from one accuracy result: the log entry and its append to
 * accuracy_log.jsonl, the report input, and the uploader's arguments. sampleResult gives two
 * points with fixed errors that all three tests share.
 */
#include "vantrel/app/accuracy_records.h"

#include <gtest/gtest.h>

#include "base/bounded_json.h"
#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

GazeAccuracyResult sampleResult() {
  GazeAccuracyResult result;
  result.perPoint = {{{0.1, 0.1}, {0.11, 0.1}, 38.4}, {{0.5, 0.5}, {0.5, 0.52}, 43.2}};
  result.meanPx = 40.8;
  result.medianPx = 40.5;
  result.maxPx = 43.2;
  return result;
}

TEST(AccuracyLogTest, EntryAndAppend) {
  test_support::TestFolder folder;
  AccuracyLogContext context;
  // The 640 ms do not appear in "ts", which is expected at whole seconds.
  context.now = std::chrono::system_clock::time_point(std::chrono::seconds(1772358067)) +
                std::chrono::milliseconds(640);
  context.calibrationPath = "/s/calibration_m1_r1_20260301-094107-000.json";
  context.physicalWidth = 3024;
  // A fractional height is cut, not rounded: 1964.6 shows as "1964".
  context.physicalHeight = 1964.6;
  // Without an engine model id or profile name the entry says "unknown" and "default".
  nlohmann::json entry = accuracyLogEntry(context, sampleResult());
  EXPECT_EQ(entry["ts"], "2026-03-01T09:41:07Z");
  EXPECT_EQ(entry["model_id"], "unknown");
  EXPECT_EQ(entry["profile"], "default");
  // Only the file name of calibrationPath is kept, not its folder.
  EXPECT_EQ(entry["calibration_file"], "calibration_m1_r1_20260301-094107-000.json");
  EXPECT_EQ(entry["screen"], "3024x1964");
  // Pixel figures are rounded to integers: 40.8 to 41, 40.5 to 41, 43.2 to 43.
  EXPECT_EQ(entry["mean_px"], 41);
  EXPECT_EQ(entry["median_px"], 41);  // halves away from zero
  EXPECT_EQ(entry["max_px"], 43);
  EXPECT_EQ(entry["points"], 2);
  ASSERT_EQ(entry["per_point"].size(), 2u);
  // Point indices count from 1, so the second point has index 2; per-point values are kept
  // unrounded.
  EXPECT_EQ(entry["per_point"][1], (nlohmann::json{{"index", 2},
                                                    {"target_x", 0.5},
                                                    {"target_y", 0.5},
                                                    {"mean_gaze_x", 0.5},
                                                    {"mean_gaze_y", 0.52},
                                                    {"error_px", 43.2}}));

  const fs::path store = folder.path() / "Kelvo" / "gaze";
  ASSERT_TRUE(appendAccuracyLogLine(store, entry));
  context.engineModelId = "m2";
  context.profileName = "desk";
  ASSERT_TRUE(appendAccuracyLogLine(store, accuracyLogEntry(context, sampleResult())));
  // The second append adds a line after the first rather than replacing it, and the file ends with
  // a newline.
  std::string text = test_support::readFile(store / "accuracy_log.jsonl");
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  std::optional<nlohmann::json> second = readBoundedJson(text.substr(first + 1));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["model_id"], "m2");
  EXPECT_EQ((*second)["profile"], "desk");
  EXPECT_EQ(readBoundedJson(text.substr(0, first)), entry);
}

TEST(AccuracyReportInputTest, CarriesTheRunAndMachine) {
  AccuracyReportContext context{std::chrono::system_clock::now(), "m1", "r1", "0.3.0", "onnx", "Mac", 3840, 2160};
  GazeAccuracyReportInput input = accuracyReportInput(context, sampleResult());
  EXPECT_EQ(input.modelID, "m1");
  EXPECT_EQ(input.releaseID, "r1");
  EXPECT_EQ(input.engine, "onnx");
  EXPECT_EQ(input.screen, "3840x2160");
  EXPECT_EQ(input.pointErrorsPx, (std::vector<double>{38.4, 43.2}));
  // Two calls with the same context still get different report IDs.
  EXPECT_NE(accuracyReportInput(context, sampleResult()).reportID, input.reportID);
}

TEST(UploaderArgumentsTest, InsecureFlagLast) {
  EXPECT_EQ(uploaderArguments("/o", "https://svc", false),
            (std::vector<std::string>{"--upload-accuracy-outbox", "/o", "--server", "https://svc"}));
  // The insecure-URL flag is added only when asked for, and always last.
  EXPECT_EQ(uploaderArguments("/o", "http://svc", true),
            (std::vector<std::string>{"--upload-accuracy-outbox", "/o", "--server", "http://svc",
                                      "--allow-insecure-service-url"}));
}

}  // namespace
}  // namespace orvant
