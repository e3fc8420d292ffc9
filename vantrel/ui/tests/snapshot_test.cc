// Writes pictures of every face of the views into the build folder
// (ui_snapshots/), for people to look at; the test checks only that each
// picture was written and is not blank.
#include <QPainter>
#include <gtest/gtest.h>

#include "vantrel/ui/calibration_view.h"
#include "vantrel/ui/result_card.h"
#include "vantrel/ui/status_page.h"
#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

// Thirteen targets with errors spread over all three grades, for example 18.5, 34.2 and 64.3, so
// the pictures show every dot colour. Mean, median and max are set directly to go with them.
GazeAccuracyResult sampleResult() {
  const std::pair<double, double> kTargets[] = {{0.08, 0.08}, {0.5, 0.08}, {0.92, 0.08}, {0.25, 0.25}, {0.75, 0.25},
                                                {0.08, 0.5},  {0.5, 0.5},  {0.92, 0.5},  {0.25, 0.75}, {0.75, 0.75},
                                                {0.08, 0.92}, {0.5, 0.92}, {0.92, 0.92}};
  const double kErrors[] = {34.2, 18.5, 41.0, 22.7, 19.9, 64.3, 12.1, 27.8, 25.4, 31.6, 72.9, 23.6, 48.2};
  GazeAccuracyResult result;
  for (size_t i = 0; i < 13; ++i) {
    const GazePoint target{kTargets[i].first, kTargets[i].second};
    result.perPoint.push_back({target, target, kErrors[i]});
  }
  result.meanPx = 34.1;
  result.medianPx = 27.8;
  result.maxPx = 72.9;
  return result;
}

// Writes a grab of the widget as a PNG named after the picture into uitest::snapshotFolder(). A
// failed assert ends only this void helper, as gtest's ASSERT does, so the calling test goes on to
// its next picture while still being marked failed.
void save(QWidget& widget, const std::string& name) {
  const std::string path = uitest::snapshotFolder() + "/" + name + ".png";
  const QImage image = widget.grab().toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Restores English and settles after each test, so later tests and other suites that share
  // Localization::shared() start in the default language.
  void TearDown() override {
    Localization::shared().setOverride(AppLanguage::en);
    uitest::settle();
  }
};

TEST_F(SnapshotTest, CalibrationView) {
  Localization::shared().setOverride(AppLanguage::en);
  CalibrationView view;
  view.resize(1280, 800);
  // The view draws these public fields directly, so each picture is set up by assigning them
  // before save grabs the widget.
  view.statusLines = {"Kelvo Remote Gaze Calibration  (standalone)", "Status: Tracking   FPS: 29.8   Device: coreml_all",
                      "Screen: 2560x1600px   Model: m7", "Profile: default   Cal: remote_calibration.json"};
  view.modeLine = "Press C to calibrate or A for accuracy. At each target, look steadily and press SPACE (or click).";
  save(view, "calibration_idle");

  // Each change of mode, target and gaze points produces the next picture from the same view,
  // building on the fields set before.
  view.mode = CalibrationView::Mode::calibrating;
  view.target = QPointF(0.5, 0.1);
  view.modeLine = "CALIBRATION 2/9 \u2014 look at the target, then press SPACE (or click)";
  save(view, "calibration_target");

  view.mode = CalibrationView::Mode::accuracy;
  view.target = QPointF(0.25, 0.25);
  view.gazePoint = QPointF(0.27, 0.29);
  view.rawGaze = QPointF(0.31, 0.33);
  view.statusLines.push_back("Raw: 0.310, 0.330   Calibrated: 0.270, 0.290");
  view.modeLine = "ACCURACY TEST 4/13 \u2014 collecting 12/20";
  save(view, "calibration_gaze");
}

TEST_F(SnapshotTest, ResultCard) {
  Localization::shared().setOverride(AppLanguage::en);
  ResultOverlayView overlay(sampleResult());
  overlay.resize(1280, 800);
  overlay.show();
  uitest::settle();
  save(overlay, "result_summary");
  overlay.setShowsDetail(true);
  uitest::settle();
  save(overlay, "result_detail");
  Localization::shared().setOverride(AppLanguage::zh);
  // The test calls rebuild explicitly after switching to Chinese, so the detail face is redrawn in
  // that language before the grab.
  overlay.rebuild();
  uitest::settle();
  save(overlay, "result_detail_zh");
}

TEST_F(SnapshotTest, StatusPage) {
  Localization::shared().setOverride(AppLanguage::en);
  StatusPageController controller;
  StatusPageController::Snapshot s;
  s.authorized = true;
  s.licenseTag = "ada@example.com";
  s.engine = StatusPageController::EngineState::ready;
  s.fps = 29.7;
  s.modelEngine = "coreml";
  s.releaseId = "r2026.12";
  s.modelId = "m7";
  s.version = "0.4.1";
  s.modelReady = true;
  controller.apply(s);
  controller.show();
  uitest::settle();
  save(*controller.window(), "status_page_en");
  // No apply is needed after the switch: the settled page is grabbed again with the same snapshot
  // and saved as the Chinese picture.
  Localization::shared().setOverride(AppLanguage::zh);
  uitest::settle();
  save(*controller.window(), "status_page_zh");
}

}  // namespace
}  // namespace orvant
