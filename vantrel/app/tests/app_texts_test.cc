/*
 * Checks the pure text-rendering layer: status words and the menu bar title, the full render of
 * labels, mode and gaze point from a RenderInput snapshot, the console start-up and accuracy
 * lines, and the status-feed values derived from engine state and the calibration in force. The
 * fixture builds one baseline input; each test edits fields or fills the fixture's optional
 * sessions before rendering.
 */
#include "vantrel/app/app_texts.h"

#include <gtest/gtest.h>

#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Words split at underscores and are capitalised with the rest lowercased, so "TRACKING" becomes
// "Tracking". The title shows the check mark only for tracking with a fresh sample: age 0.1 gives
// ✓, while age 0.4 or another status gives …
TEST(StatusTextTest, WordsAreCapitalised) {
  EXPECT_EQ(statusDisplayText("no_face"), "No Face");
  EXPECT_EQ(statusDisplayText("camera_wait"), "Camera Wait");
  EXPECT_EQ(statusDisplayText("TRACKING"), "Tracking");
  EXPECT_EQ(statusDisplayText("command_ack"), "Command Ack");
  EXPECT_EQ(menuBarTitle("tracking", 0.1), "👁 ✓");
  EXPECT_EQ(menuBarTitle("tracking", 0.4), "👁 …");
  EXPECT_EQ(menuBarTitle("no_face", 0.0), "👁 …");
}

class RenderTest : public ::testing::Test {
 protected:
  // The input holds pointers to the fixture's optionals, so assigning result_ or a session before
  // rendering, even after calling input(), changes what is rendered.
  RenderInput input() const {
    RenderInput in;
    in.now = 50;
    in.latestStatus = "no_face";
    in.latestAge = 0.05;
    in.fps = 29.96;
    in.device = "coreml_cpu";
    in.accuracyResult = &result_;
    in.calibrationPath = "/s/calibration_m1_r1_20260301-094107-000.json";
    in.physicalWidth = 3024.9;
    in.physicalHeight = 1964;
    in.calibrationSession = &calibration_;
    in.accuracySession = &accuracy_;
    // The fitted map used below: x' = 2·x − 0.5 and y' = y + 0.1 when the y gain keeps its
    // default.
    in.fitted.ax = 2;
    in.fitted.bx = -0.5;
    in.fitted.by = 0.1;
    return in;
  }

  std::optional<GazeAccuracyResult> result_;
  std::optional<GazeCalibrationSession> calibration_;
  std::optional<GazeCalibrationSession> accuracy_;
};

// FPS 29.96 prints as "30.0". With no engine model the model shows as "?", and with no profile
// name it shows as "default". Width 3024.9 prints as 3024, and the calibration line shows only the
// file name.
TEST_F(RenderTest, IdleWithoutGreetingOrSample) {
  RenderOutput out = renderTexts(input());
  EXPECT_EQ(out.menuBarTitle, "👁 …");
  EXPECT_EQ(out.menuLine, "Gaze: No Face · FPS 30.0 · coreml_cpu · model ? · profile default");
  EXPECT_EQ(out.mode, ViewMode::idle);
  EXPECT_FALSE(out.target);
  EXPECT_FALSE(out.gazePoint);
  EXPECT_EQ(out.modeLine,
            "Press C to calibrate or A for accuracy. At each target, look steadily and press SPACE (or click).");
  EXPECT_EQ(out.statusLines, (std::vector<std::string>{
                                 "Kelvo Remote Gaze Calibration  (standalone)",
                                 "Status: No Face   FPS: 30.0   Device: coreml_cpu",
                                 "Screen: 3024x1964px   Model: ?",
                                 "Profile: default   Cal: calibration_m1_r1_20260301-094107-000.json",
                             }));
}

TEST_F(RenderTest, SampleAndResultLines) {
  result_ = GazeAccuracyResult{{}, 12.46, 10.04, 30.55};
  RenderInput in = input();
  in.latestStatus = "tracking";
  in.usable = GazePoint{0.5, 0.25};
  in.engineModelId = "m1";
  in.profileName = "desk";
  RenderOutput out = renderTexts(in);
  EXPECT_EQ(out.menuBarTitle, "👁 ✓");
  EXPECT_EQ(out.menuLine, "Gaze: Tracking · FPS 30.0 · coreml_cpu · model m1 · profile desk · mean 12px");
  ASSERT_TRUE(out.gazePoint);
  EXPECT_DOUBLE_EQ(out.gazePoint->x, 0.5);
  // Worked through the fitted map: raw (0.5, 0.25) becomes x = 2·0.5 − 0.5 = 0.5 and y = 0.25 +
  // 0.1 = 0.35.
  EXPECT_DOUBLE_EQ(out.gazePoint->y, 0.35);
  EXPECT_EQ(out.rawGaze, in.usable);
  EXPECT_EQ(out.modeLine,
            "Accuracy test complete. Review every point below; press A to test again or C to recalibrate.");
  // With an accuracy result the menu line ends "mean 12px" for 12.46, while the status lines keep
  // one decimal: 12.5, 10.0 and 30.6.
  ASSERT_EQ(out.statusLines.size(), 7u);
  EXPECT_EQ(out.statusLines[2], "Screen: 3024x1964px   Model: m1");
  EXPECT_EQ(out.statusLines[4], "Raw: 0.500, 0.250   Calibrated: 0.500, 0.350");
  EXPECT_EQ(out.statusLines[5], "Accuracy test complete");
  EXPECT_EQ(out.statusLines[6], "Mean: 12.5px   Median: 10.0px   Max: 30.6px");
}

// The mode line tracks one run: waiting before arming, "hold still…" 0.1 s after arming, and
// "collecting n/total" by 0.25 s. Calibration has 9 targets of 25 samples and accuracy 13 targets
// of 20.
TEST_F(RenderTest, ModeLineFollowsTheRun) {
  struct Case {
    const char* name;
    bool calibration;
    std::optional<double> armedAgo;
    int samples;
    ViewMode mode;
    std::string modeLine;
  };
  const Case kCases[] = {
      {"calibration_waiting", true, std::nullopt, 0, ViewMode::calibrating,
       "CALIBRATION 1/9 — look at the target, then press SPACE (or click)"},
      {"armed_0.1_ago", true, 0.1, 0, ViewMode::calibrating, "CALIBRATION 1/9 — hold still…"},
      {"armed_0.25_ago", true, 0.25, 3, ViewMode::calibrating, "CALIBRATION 1/9 — collecting 3/25"},
      {"accuracy_collecting", false, 0.5, 4, ViewMode::accuracy, "ACCURACY TEST 1/13 — collecting 4/20"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    calibration_.reset();
    accuracy_.reset();
    // Only one of the two sessions is filled per case, and the other stays reset, so the rendered
    // mode follows the case's run alone.
    std::optional<GazeCalibrationSession>& run = c.calibration ? calibration_ : accuracy_;
    run = c.calibration ? GazeCalibrationSession::calibrationRun() : GazeCalibrationSession::accuracyRun();
    const double now = 50;
    if (c.armedAgo) {
      double armedAt = now - *c.armedAgo;
      ASSERT_TRUE(run->arm(armedAt));
      // Samples are stamped from 0.21 s after arming, and all stay before now = 50.
      for (int i = 0; i < c.samples; ++i) ASSERT_TRUE(run->addRawSample(0.5, 0.5, armedAt + 0.21 + 0.001 * i));
    }
    RenderOutput out = renderTexts(input());
    EXPECT_EQ(out.mode, c.mode);
    // The rendered target is the run's first point, since no case advances past it.
    EXPECT_EQ(out.target, run->points()[0]);
    EXPECT_EQ(out.modeLine, c.modeLine);
  }
}

TEST(StartupLineTest, Formats) {
  // Screen height 2160.7 prints as 2160, and the line ends with a newline. In the summary, mean
  // 12.5, median 9.4 and max 30.5 print as 12, 9 and 30.
  EXPECT_EQ(startupLine("127.0.0.1", 5077, "/s/remote_calibration.json", 3840, 2160.7),
            "vantrel: connecting to 127.0.0.1:5077, calibration=/s/remote_calibration.json, screen 3840x2160px\n");
  EXPECT_EQ(accuracySummaryLine(GazeAccuracyResult{{}, 12.5, 9.4, 30.5}, "/s/c.json"),
            "vantrel: accuracy mean=12px median=9px max=30px (active /s/c.json)\n");
}

// "disconnected" maps to offline, "connecting" to connecting, "ready" with empty demand to
// standby, and "tracking" with demand to ready. Authorization is set for ready and tracking, or
// once an engine model is known. modelReady mirrors the engine model. modelId prefers the runtime
// model and falls back to the engine's.
TEST(StatusFeedTest, EngineStateAndSelection) {
  test_support::TestFolder folder;
  const fs::path file = folder.path() / "calibration_a.json";
  test_support::writeFile(file, R"({"ax":1,"bx":0,"ay":1,"by":0})");
  // Scanning one folder that holds one calibration file lists exactly one profile.
  std::vector<CalibrationProfile> profiles = CalibrationProfileScanner::scan({folder.path()}, {});
  ASSERT_EQ(profiles.size(), 1u);
  struct Case {
    const char* name;
    std::string status;
    bool demandEmpty;
    std::optional<std::string> engineModel;
    std::optional<std::string> runtimeModel;
    EngineStateValue engine;
    bool authorized;
    std::optional<std::string> modelId;
  };
  const Case kCases[] = {
      {"offline", "disconnected", true, std::nullopt, std::nullopt, EngineStateValue::offline, false, std::nullopt},
      {"offline_after_greeting", "disconnected", true, "m-engine", std::nullopt, EngineStateValue::offline, true,
       "m-engine"},
      {"connecting", "connecting", false, std::nullopt, "m-run", EngineStateValue::connecting, false, "m-run"},
      {"standby", "ready", true, std::nullopt, std::nullopt, EngineStateValue::standby, true, std::nullopt},
      {"ready_with_demand", "tracking", false, "m-engine", "m-run", EngineStateValue::ready, true, "m-run"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatusFeedValues v = statusFeedValues(c.status, c.demandEmpty, c.engineModel, c.runtimeModel, profiles,
                                          CalibrationInForceValue::file, file);
    EXPECT_EQ(v.engine, c.engine);
    EXPECT_EQ(v.authorized, c.authorized);
    EXPECT_EQ(v.modelReady, c.engineModel.has_value());
    EXPECT_EQ(v.modelId, c.modelId);
  }
}

// The calibration row: the file in force is selected when it is listed; a
// map that no file holds (a reset, a fit not saved yet) selects no profile,
// not even the one whose path the controller still keeps, and the fit that
// is not saved is told apart from no calibration. A file's map whose file
// is no longer listed (gone or unreadable) is still in force, not saved.
TEST(StatusFeedTest, CalibrationInForce) {
  test_support::TestFolder folder;
  const fs::path file = folder.path() / "calibration_a.json";
  test_support::writeFile(file, R"({"ax":1,"bx":0,"ay":1,"by":0})");
  // The file is passed both as folder content and explicitly, yet it is listed once.
  const std::vector<CalibrationProfile> profiles = CalibrationProfileScanner::scan({folder.path()}, {file});
  ASSERT_EQ(profiles.size(), 1u);
  struct Case {
    const char* name;
    CalibrationInForceValue inForce;
    fs::path calibrationPath;
    std::vector<CalibrationProfile> profiles;
    CalibrationInForceValue want;
    std::optional<fs::path> wantSelected;
  };
  // A path with a "." component still matches the listed profile, and the selection is reported as
  // the path given.
  const fs::path unstandardised = folder.path() / "." / "calibration_a.json";
  const Case kCases[] = {
      {"listed_file", CalibrationInForceValue::file, file, profiles, CalibrationInForceValue::file, file},
      {"listed_after_standardising", CalibrationInForceValue::file, unstandardised, profiles,
       CalibrationInForceValue::file, unstandardised},
      {"file_in_force_no_longer_listed", CalibrationInForceValue::file, folder.path() / "missing.json", profiles,
       CalibrationInForceValue::unsaved, std::nullopt},
      {"file_in_force_nothing_listed", CalibrationInForceValue::file, file, {}, CalibrationInForceValue::unsaved,
       std::nullopt},
      {"fit_not_saved", CalibrationInForceValue::unsaved, file, profiles, CalibrationInForceValue::unsaved,
       std::nullopt},
      {"fit_not_saved_nothing_listed", CalibrationInForceValue::unsaved, file, {}, CalibrationInForceValue::unsaved,
       std::nullopt},
      {"reset", CalibrationInForceValue::none, file, profiles, CalibrationInForceValue::none, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Status "ready" with empty demand and no models, so only the calibration fields vary between
    // cases.
    const StatusFeedValues v = statusFeedValues("ready", true, {}, {}, c.profiles, c.inForce, c.calibrationPath);
    EXPECT_EQ(v.calibration, c.want);
    EXPECT_EQ(v.selected, c.wantSelected);
  }
}

}  // namespace
}  // namespace orvant
