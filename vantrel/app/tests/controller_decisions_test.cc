// The controller's decisions, without a window.
#include "vantrel/app/controller_decisions.h"

#include <gtest/gtest.h>

#include "vantrel/app/window_decisions.h"
#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using test_support::TestFolder;
using test_support::writeFile;

// Full screen, the frame is the screen rectangle with the flag set. Windowed, it is a fixed 1280
// by 800 placed 80 pixels in from the screen's origin, so 1920+80 and −200+80 give 2000, −120 on
// the second screen. It is not shrunk on a screen smaller than that.
TEST(CalibrationWindowFrameTest, WindowedOrTheWholeScreen) {
  struct Case {
    const char* name;
    ScreenRect screen;
    bool windowed;
    CalibrationWindowFrame want;
  };
  const Case kCases[] = {
      {"full_screen", {0, 0, 3024, 1964}, false, {{0, 0, 3024, 1964}, true}},
      {"full_second_screen", {1920, -200, 2560, 1440}, false, {{1920, -200, 2560, 1440}, true}},
      {"windowed", {0, 0, 3024, 1964}, true, {{80, 80, 1280, 800}, false}},
      {"windowed_on_second_screen", {1920, -200, 2560, 1440}, true, {{2000, -120, 1280, 800}, false}},
      {"windowed_larger_than_a_small_screen", {0, 0, 1024, 600}, true, {{80, 80, 1280, 800}, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calibrationWindowFrame(c.screen, c.windowed), c.want);
  }
}

TEST(VersionKeySourcesTest, EnclosingBundleAndTheFileBesideTheExecutable) {
  TestFolder folder;
  // Three layouts: an app bundle, a plain folder, and one whose Info.plist has a non-string
  // version.
  for (const char* sub : {"Orvant.app/Contents", "plain", "odd"}) fs::create_directories(folder.path() / sub);
  const auto plist = [](const std::string& keys) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + keys + "</dict></plist>";
  };
  // A bundle whose executable sits in Contents/MacOS: both sources are its
  // Info.plist.
  const fs::path app = folder.path() / "Orvant.app";
  writeFile(app / "Contents/Info.plist",
            plist("<key>KelvoReleaseLabel</key><string>2026.12-r3</string>"
                  "<key>CFBundleShortVersionString</key><string>0.4.0</string>"));
  // A plain folder with an Info.plist beside the executable's folder.
  const fs::path plain = folder.path() / "plain";
  writeFile(plain / "Info.plist", plist("<key>CFBundleShortVersionString</key><string>0.5.1</string>"));
  // A short version that is not text counts as absent.
  const fs::path odd = folder.path() / "odd";
  writeFile(odd / "Info.plist", plist("<key>CFBundleShortVersionString</key><integer>7</integer>"));

  struct Case {
    const char* name;
    std::optional<fs::path> executable;
    BundleVersionKeys wantMain;
    std::optional<BundleVersionKeys> wantFile;
  };
  // Compares only the two keys, field by field.
  const auto same = [](const BundleVersionKeys& a, const BundleVersionKeys& b) {
    return a.releaseLabel == b.releaseLabel && a.shortVersion == b.shortVersion;
  };
  // Main-bundle keys are found only in the bundle case. infoPlistFile comes from an Info.plist in
  // the folder above the executable's own folder; it is present but empty when the version is not
  // a string, and absent when no file is there.
  const Case kCases[] = {
      {"unknown_executable", std::nullopt, {}, std::nullopt},
      {"in_a_bundle", app / "Contents/MacOS/vantrel", {"2026.12-r3", "0.4.0"},
       BundleVersionKeys{"2026.12-r3", "0.4.0"}},
      {"plain_folder_with_a_file", plain / "bin/vantrel", {}, BundleVersionKeys{std::nullopt, "0.5.1"}},
      {"value_not_text", odd / "bin/vantrel", {}, BundleVersionKeys{}},
      {"nothing_beside", folder.path() / "none/bin/vantrel", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VersionKeySources sources = versionKeySources(c.executable);
    EXPECT_TRUE(same(sources.mainBundle, c.wantMain));
    ASSERT_EQ(sources.infoPlistFile.has_value(), c.wantFile.has_value());
    if (c.wantFile) {
      EXPECT_TRUE(same(*sources.infoPlistFile, *c.wantFile));
    }
  }
}

TEST(UploaderEndTest, StatusAndLogLine) {
  struct Case {
    const char* name;
    int exitCode;
    bool crashed;
    int wantStatus;
    std::optional<std::string> wantLine;
  };
  // The status is the exit code, except that a crash with code 0 becomes −1; any nonzero status
  // gives a deferred line carrying it, and zero gives no line.
  const Case kCases[] = {
      {"success", 0, false, 0, std::nullopt},
      {"deferred", 4, false, 4, "accuracy upload deferred (code 4)"},
      {"crash_without_code", 0, true, -1, "accuracy upload deferred (code -1)"},
      {"crash_with_code", 11, true, 11, "accuracy upload deferred (code 11)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int status = uploaderStatus(c.exitCode, c.crashed);
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(uploaderEndLine(status), c.wantLine);
  }
}

TEST(AccuracyFinishStepsTest, TheRestFollowsAlsoWhenTheCalibrationWasNotSaved) {
  using S = AccuracyStep;
  // Only the first step depends on whether the calibration was saved; the five steps after it are
  // the same in both lists.
  EXPECT_EQ(accuracyFinishSteps(/*calibrationSaved=*/true),
            (std::vector<S>{S::adoptSavedCalibration, S::appendAccuracyLog, S::enqueueAccuracyReport,
                            S::writeSummaryLine, S::refreshProfiles, S::presentResultCard}));
  EXPECT_EQ(accuracyFinishSteps(/*calibrationSaved=*/false),
            (std::vector<S>{S::reportSaveFailure, S::appendAccuracyLog, S::enqueueAccuracyReport,
                            S::writeSummaryLine, S::refreshProfiles, S::presentResultCard}));
  EXPECT_EQ(calibrationNotSavedLine("/s/calibration_a.json"),
            "new calibration could not be saved; existing calibration remains unchanged at /s/calibration_a.json");
}

TEST(HideEffectsTest, AWayBackWithOrWithoutATray) {
  struct Case {
    const char* name;
    HideRequest request;
    bool tray;
    bool hidePage, minimisePage, hideCalibration, showPage, logs;
  };
  // Without a tray, a page request minimises the page instead of hiding it, and hiding the
  // calibration window shows the page again. A calibration window coming up logs nothing either
  // way.
  const Case kCases[] = {
      {"page_with_tray", HideRequest::statusPage, true, true, false, false, false, true},
      {"page_without_tray", HideRequest::statusPage, false, false, true, false, false, true},
      // The calibration window comes up: without a tray the page stays
      // behind it, never hidden.
      {"calibration_shown_with_tray", HideRequest::calibrationWindowShown, true, true, false, false, false, false},
      {"calibration_shown_without_tray", HideRequest::calibrationWindowShown, false, false, false, false, false,
       false},
      {"calibration_with_tray", HideRequest::calibrationWindow, true, false, false, true, false, true},
      {"calibration_without_tray", HideRequest::calibrationWindow, false, false, false, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HideEffects got = hideEffects(c.request, c.tray, "127.0.0.1:40001");
    EXPECT_EQ(got.hideStatusPage, c.hidePage);
    EXPECT_EQ(got.minimiseStatusPage, c.minimisePage);
    EXPECT_EQ(got.hideCalibrationWindow, c.hideCalibration);
    EXPECT_EQ(got.showStatusPage, c.showPage);
    EXPECT_EQ(!got.logLine.empty(), c.logs);
    if (c.logs) {
      // The leading space checks that the address appears as a separate word in the line.
      EXPECT_NE(got.logLine.find(" 127.0.0.1:40001"), std::string::npos) << got.logLine;
    }
    // Without a tray nothing ever hides the status page.
    if (!c.tray) {
      EXPECT_FALSE(got.hideStatusPage);
    }
  }
}

TEST(HideEffectsTest, TheStatusPageTellsHowToComeBackAndQuitOnlyWithoutATray) {
  // Only without a tray does the status page get a hint key.
  EXPECT_EQ(statusPageHintKey(/*trayAvailable=*/false), "status.noTrayHint");
  EXPECT_EQ(statusPageHintKey(/*trayAvailable=*/true), std::nullopt);
}

}  // namespace
}  // namespace orvant
