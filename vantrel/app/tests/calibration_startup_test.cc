/*
 * Checks how start-up settles on a calibration map. A plan made from the parsed arguments names
 * the file and the storage folder. The file is imported and loaded, the storage folder is scanned
 * for profiles, and a fallback may then pick the newest profile. The fixture runs those steps in
 * that order against a private folder whose Kelvo/gaze store is created before each test, and it
 * records every log line so the tests can compare the exact messages.
 */
#include "vantrel/app/calibration_startup.h"

#include <gtest/gtest.h>

#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using test_support::fileTime;
using test_support::TestFolder;
using test_support::utcTime;
using test_support::writeFile;

class CalibrationStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(store()); }

  fs::path store() const { return folder_.path() / "Kelvo" / "gaze"; }

  CalibrationPlan plan(const std::vector<std::string>& words) const {
    Args args = parseArgs(words, [](const std::string&) {});
    return planCalibration(args, std::nullopt, store());
  }

  // Runs the start-up's file steps as the controller does: import and load,
  // scan, fallback.
  StartupCalibration start(const CalibrationPlan& p, bool pinned) {
    StartupCalibration state = importAndLoadCalibration(p, store(), sink());
    std::vector<CalibrationProfile> profiles =
        CalibrationProfileScanner::scan({standardizedPath(p.storageDirectory)}, {state.calibrationPath});
    // The fallback runs after the scan because it chooses among the profiles the scan found; when
    // pinned, no profile replaces the missing file.
    applyStartupFallback(pinned, profiles, state, sink());
    return state;
  }

  LogSink sink() {
    return [this](const std::string& line) { log_.push_back(line); };
  }

  // Writes a map with the given ax and fixed other terms. Its modification time is set from day,
  // so a larger day makes a newer file. The stored mean of 12.6 shows up in the load line rounded
  // to 13px.
  static void writeCalibration(const fs::path& file, double ax, int day) {
    writeFile(file, R"({"ax": )" + std::to_string(ax) + R"(, "bx": 0.1, "ay": 1.5, "by": -0.2, "accuracyMeanPx": 12.6})");
    fs::last_write_time(file, fileTime(utcTime(2026, 3, static_cast<unsigned>(day), 9, 0, 0, 0)));
  }

  TestFolder folder_;
  std::vector<std::string> log_;
};

TEST_F(CalibrationStartupTest, NothingOnDiskKeepsIdentity) {
  StartupCalibration state = start(plan({}), /*pinned=*/false);
  EXPECT_EQ(state.fitted, LinearGazeCalibration::identity());
  EXPECT_FALSE(state.fromFile);
  // With no arguments, the file in force is remote_calibration.json in the store, even when it
  // does not exist.
  EXPECT_EQ(state.calibrationPath, store() / "remote_calibration.json");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "no saved calibration at " + (store() / "remote_calibration.json").string() +
                          " — looking for a saved profile",
                      "no saved calibration in " + store().string() + " — using identity until you calibrate (C)"}));
}

TEST_F(CalibrationStartupTest, LoadsTheCalibrationInForce) {
  writeCalibration(store() / "remote_calibration.json", 2.0, 1);
  StartupCalibration state = start(plan({}), /*pinned=*/false);
  EXPECT_DOUBLE_EQ(state.fitted.ax, 2.0);
  EXPECT_TRUE(state.fromFile);
  EXPECT_EQ(log_, std::vector<std::string>{"loaded calibration " + (store() / "remote_calibration.json").string() +
                                           " (ax=2.000 bx=0.100 ay=1.500 by=-0.200, saved mean=13px)"});
}

TEST_F(CalibrationStartupTest, ACalibrationFileLargerThan64KiBIsRefusedWithALine) {
  const fs::path file = store() / "remote_calibration.json";
  // 65536 spaces after the JSON put the file over 64 KiB, so it is refused and then treated as
  // absent; since the run is pinned, no profile is tried and identity stays.
  writeFile(file, R"({"ax": 2, "bx": 0, "ay": 1, "by": 0})" + std::string(64 * 1024, ' '));
  StartupCalibration state = start(plan({}), /*pinned=*/true);
  EXPECT_EQ(state.fitted, LinearGazeCalibration::identity());
  EXPECT_FALSE(state.fromFile);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "calibration file refused (larger than 64 KiB): " + file.string(),
                      "no saved calibration at " + file.string() + " — looking for a saved profile",
                      "pinned calibration remote_calibration.json not present — this release must be calibrated (C)"}));
}

TEST_F(CalibrationStartupTest, MissingFileFallsBackToNewestProfileUnlessPinned) {
  writeCalibration(store() / "calibration_old.json", 3.0, 1);
  // Day 5 makes calibration_new the newer of the two profiles.
  writeCalibration(store() / "calibration_new.json", 4.0, 5);
  {
    SCOPED_TRACE("unpinned");
    // "--profile missing" names calibration_missing.json, which is absent; unpinned start-up falls
    // back to the newest profile, calibration_new with ax 4.
    StartupCalibration state = start(plan({"--profile", "missing"}), /*pinned=*/false);
    EXPECT_DOUBLE_EQ(state.fitted.ax, 4.0);
    EXPECT_TRUE(state.fromFile);
    EXPECT_EQ(state.calibrationPath, store() / "calibration_new.json");
    EXPECT_EQ(log_.back(), "no calibration at the requested path — defaulting to most recent profile " +
                               (store() / "calibration_new.json").string());
  }
  log_.clear();
  {
    SCOPED_TRACE("pinned");
    // Pinned, the absent file is not replaced: identity stays, and the path still names the
    // requested file.
    StartupCalibration state = start(plan({"--profile", "missing"}), /*pinned=*/true);
    EXPECT_EQ(state.fitted, LinearGazeCalibration::identity());
    EXPECT_FALSE(state.fromFile);
    EXPECT_EQ(state.calibrationPath, store() / "calibration_missing.json");
    EXPECT_EQ(log_.back(), "pinned calibration calibration_missing.json not present — this release must be "
                           "calibrated (C)");
  }
}

TEST_F(CalibrationStartupTest, FileOutsideStorageIsUsedThroughItsManagedCopy) {
  const fs::path outside = folder_.path() / "elsewhere" / "calibration_desk.json";
  fs::create_directories(outside.parent_path());
  writeCalibration(outside, 5.0, 2);
  const fs::path storage = folder_.path() / "saved";
  // A file outside the storage folder is copied into it under the same name and loaded from there,
  // while the original stays in place.
  StartupCalibration state =
      start(plan({"--calibration", outside.string(), "--calibration-directory", storage.string()}), false);
  EXPECT_EQ(state.calibrationPath, storage / "calibration_desk.json");
  EXPECT_DOUBLE_EQ(state.fitted.ax, 5.0);
  EXPECT_TRUE(state.fromFile);
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0], "using managed calibration copy " + (storage / "calibration_desk.json").string());
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace orvant
