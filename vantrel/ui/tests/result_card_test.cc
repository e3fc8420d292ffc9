/*
 * Checks the accuracy result card. summaryModel and detailModel turn a GazeAccuracyResult into
 * display strings and grades for a given language. ResultOverlayView shows those models as a
 * summary face and a per-point detail face, which it swaps in place inside a frame that keeps its
 * size. The tests drive the overlay through its named child buttons and count the onDone and
 * onRecalibrate callbacks. They also check that a press on the backdrop never reaches the
 * CalibrationView beneath, and sample pixels of PointMapView to verify each target's dot colour
 * and halo.
 */
#include "vantrel/ui/result_card.h"

#include <QMouseEvent>
#include <gtest/gtest.h>

#include "vantrel/ui/calibration_view.h"
#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

// The accuracy set's thirteen targets with errors that cover all grades.
GazeAccuracyResult thirteenPointResult(double medianPx = 23.6) {
  // Thirteen targets in the order P01 to P13. The errors sit on either side of the 30 px and 60 px
  // grade edges, for example 30 against 30.06 and 60 against 60.04.
  const std::pair<double, double> kTargets[] = {{0.08, 0.08}, {0.5, 0.08}, {0.92, 0.08}, {0.25, 0.25}, {0.75, 0.25},
                                                {0.08, 0.5},  {0.5, 0.5},  {0.92, 0.5},  {0.25, 0.75}, {0.75, 0.75},
                                                {0.08, 0.92}, {0.5, 0.92}, {0.92, 0.92}};
  const double kErrors[] = {12.34, 30, 30.06, 60, 60.04, 95.5, 5, 18, 22, 41, 77, 8, 26};
  GazeAccuracyResult result;
  for (size_t i = 0; i < 13; ++i) {
    const GazePoint target{kTargets[i].first, kTargets[i].second};
    // Each entry uses the target for both positions, so only the stored error in pixels drives the
    // grade and the texts.
    result.perPoint.push_back({target, target, kErrors[i]});
  }
  // Mean and max are set directly rather than computed from the errors, so the summary prints
  // exactly these values.
  result.meanPx = 36.46;
  result.medianPx = medianPx;
  result.maxPx = 95.5;
  return result;
}

class ResultCardTest : public ::testing::Test {
 protected:
  // The models take the language as an argument, but the overlay's texts follow the shared
  // Localization, so English is pinned both before and after each test.
  void SetUp() override { Localization::shared().setOverride(AppLanguage::en); }
  void TearDown() override { Localization::shared().setOverride(AppLanguage::en); }
};

TEST_F(ResultCardTest, SummaryTextsAndGrade) {
  struct Case {
    double median;
    AppLanguage language;
    const char* bigNumber;
    const char* quality;
    AccuracyGrade grade;
  };
  // Edges traced: a median of 30 is still excellent and 60 is good. 60.04 is poor even though the
  // big number rounds it to "60". 23.6 rounds to "24".
  const Case kCases[] = {
      {23.6, AppLanguage::en, "24", "Quality: Excellent", AccuracyGrade::excellent},
      {30, AppLanguage::en, "30", "Quality: Excellent", AccuracyGrade::excellent},
      {60, AppLanguage::en, "60", "Quality: Good", AccuracyGrade::good},
      {60.04, AppLanguage::en, "60", "Quality: Recalibrate", AccuracyGrade::poor},
      {60.04, AppLanguage::zh, "60", "质量:建议重校", AccuracyGrade::poor},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.median);
    const ResultSummaryModel m = summaryModel(thirteenPointResult(c.median), c.language);
    EXPECT_EQ(m.bigNumber, c.bigNumber);
    EXPECT_EQ(m.quality, c.quality);
    EXPECT_EQ(m.grade, c.grade);
  }
  const ResultSummaryModel en = summaryModel(thirteenPointResult(), AppLanguage::en);
  EXPECT_EQ(en.title, "Accuracy (median)");
  EXPECT_EQ(en.unit, "px");
  // 36.46 prints as "36" and 95.5 as "96", rounded to whole pixels.
  EXPECT_EQ(en.mean, "Mean 36 px");
  EXPECT_EQ(en.max, "Max 96 px");
  EXPECT_EQ(en.done, "Done");
  EXPECT_EQ(en.recalibrate, "Recalibrate");
  EXPECT_EQ(en.perPoint, "Per-point detail");
  const ResultSummaryModel zh = summaryModel(thirteenPointResult(), AppLanguage::zh);
  EXPECT_EQ(zh.title, "校准精度(中位)");
  EXPECT_EQ(zh.mean, "平均 36 px");
}

TEST_F(ResultCardTest, DetailListInOrder) {
  const ResultDetailModel en = detailModel(thirteenPointResult(), AppLanguage::en);
  // Per-point values keep one decimal: 12.34 shows as "12.3" and 30.06 as "30.1". Each name joins
  // a two-digit index with the gazePointLabel text.
  const std::vector<std::pair<std::string, std::string>> kRows = {
      {"P01 Left top", "12.3"},     {"P02 Top", "30.0"},          {"P03 Right top", "30.1"},
      {"P04 Left upper", "60.0"},   {"P05 Right upper", "60.0"},  {"P06 Left middle", "95.5"},
      {"P07 Center", "5.0"},        {"P08 Right middle", "18.0"}, {"P09 Left lower", "22.0"},
      {"P10 Right lower", "41.0"},  {"P11 Left bottom", "77.0"},  {"P12 Bottom", "8.0"},
      {"P13 Right bottom", "26.0"},
  };
  ASSERT_EQ(en.rows.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(en.rows[i].name, kRows[i].first);
    EXPECT_EQ(en.rows[i].value, kRows[i].second);
  }
  // Rows 4 and 5 both show "60.0", yet they grade differently, because the grade uses the
  // unrounded 60 and 60.04.
  EXPECT_EQ(en.rows[3].grade, AccuracyGrade::good) << "exactly 60 px is good";
  EXPECT_EQ(en.rows[4].grade, AccuracyGrade::poor);
  EXPECT_EQ(en.total, "13 points");
  EXPECT_EQ(en.back, "\u2039 Back");
  EXPECT_EQ(en.done, "Done");
  ASSERT_EQ(en.legend.size(), 3u);
  EXPECT_EQ(en.legend[0].second, "≤30px");
  EXPECT_EQ(en.legend[1].second, "31–60px");
  EXPECT_EQ(en.legend[2].second, ">60px");

  const ResultDetailModel zh = detailModel(thirteenPointResult(), AppLanguage::zh);
  EXPECT_EQ(zh.rows[0].name, "P01 左上");
  EXPECT_EQ(zh.total, "共 13 点");
  EXPECT_EQ(zh.back, "\u2039 返回");
}

TEST_F(ResultCardTest, FacesSwitchAndActionsCallBack) {
  ResultOverlayView overlay(thirteenPointResult());
  overlay.resize(1200, 800);
  overlay.show();
  int done = 0;
  int recalibrate = 0;

  // No callbacks set: the buttons do nothing.
  uitest::child<RoundedButton>(overlay.content(), "doneButton")->click();
  uitest::child<RoundedButton>(overlay.content(), "recalibrateButton")->click();

  overlay.onDone = [&done] { ++done; };
  overlay.onRecalibrate = [&recalibrate] { ++recalibrate; };
  // Two rounds prove that Back restores a working summary face whose buttons still reach the same
  // callbacks.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(overlay.content()->objectName(), "summaryCard");
    EXPECT_EQ(overlay.content()->width(), 360);
    auto* tag = uitest::child<TagLabel>(overlay.content(), "gradeTag");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->label()->text(), "Quality: Excellent");
    // The grade tag's fill follows the grade, here the ok fill for the excellent median of 23.6.
    EXPECT_EQ(tag->fill(), Palette::okFill.color());
    EXPECT_EQ(tag->cornerRadius(), 6);
    uitest::child<RoundedButton>(overlay.content(), "doneButton")->click();
    uitest::child<RoundedButton>(overlay.content(), "recalibrateButton")->click();

    uitest::child<RoundedButton>(overlay.content(), "perPointButton")->click();
    // settle lets the face change take effect before the content is inspected.
    uitest::settle();
    ASSERT_TRUE(overlay.showsDetail());
    ASSERT_EQ(overlay.content()->objectName(), "detailView");
    const auto names = overlay.content()->findChildren<Label*>("pointName");
    ASSERT_EQ(names.size(), 13);
    EXPECT_EQ(names[0]->text(), "P01 Left top");
    EXPECT_EQ(names[12]->text(), "P13 Right bottom");
    EXPECT_EQ(uitest::child<Label>(overlay.content(), "total")->text(), "13 points");
    // The face is centred in the overlay, which keeps its own frame.
    const QRect face = overlay.content()->geometry();
    EXPECT_NEAR(face.center().x(), overlay.rect().center().x(), 1);
    EXPECT_NEAR(face.center().y(), overlay.rect().center().y(), 1);
    EXPECT_EQ(overlay.size(), QSize(1200, 800));

    // Done also works on the detail face. Each round therefore adds two to done and one to
    // recalibrate, giving 4 and 2 after both rounds.
    uitest::child<RoundedButton>(overlay.content(), "doneButton")->click();
    uitest::child<RoundedButton>(overlay.content(), "backButton")->click();
    uitest::settle();
    EXPECT_FALSE(overlay.showsDetail());
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(recalibrate, 2);
}

TEST_F(ResultCardTest, BackdropSwallowsClicks) {
  CalibrationView view;
  int triggers = 0;
  view.keyHandler = [&triggers](CalibrationView::Key) { ++triggers; };
  view.resize(1200, 800);
  // The overlay is a child of the view, so Qt deletes it with the view. It covers the whole view,
  // so the press at (20, 20) lands on the backdrop.
  auto* overlay = new ResultOverlayView(thirteenPointResult(), &view);
  overlay->setGeometry(view.rect());
  view.show();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), overlay->mapToGlobal(QPointF(20, 20)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(overlay, &press);
  // The view's keyHandler counts triggers. Zero means the overlay consumed the press and it never
  // reached the calibration view.
  EXPECT_EQ(triggers, 0);
}

TEST_F(ResultCardTest, MapDrawsEachTargetInItsGradeColour) {
  GazeAccuracyResult result;
  result.perPoint = {{{0.25, 0.5}, {0.25, 0.5}, 60},     // good: warn dot
                     {{0.5, 0.5}, {0.5, 0.5}, 12},       // excellent: ok dot
                     {{0.75, 0.5}, {0.75, 0.5}, 60.5}};  // poor: bad dot with halo
  PointMapView map(result.perPoint);
  map.resize(460, 290);
  // The map leaves a 16 px margin on each side, so a 460 by 290 view spans 428 by 258 and target
  // (0.25, 0.5) lands at (123, 145).
  EXPECT_EQ(PointMapView::pointPosition(result.perPoint[0], QSizeF(460, 290)), QPointF(16 + 0.25 * 428, 16 + 0.5 * 258));
  const QImage image = map.grab().toImage();
  // Samples the grabbed image at a target's centre, shifted dx pixels to the right.
  auto at = [&](size_t i, double dx) {
    const QPointF p = PointMapView::pointPosition(result.perPoint[i], QSizeF(460, 290));
    return image.pixelColor(QPoint(static_cast<int>(p.x() + dx), static_cast<int>(p.y())));
  };
  // At each centre the colour must be within 6 of the grade colour: warn for 60, ok for 12 and bad
  // for 60.5.
  EXPECT_TRUE(uitest::near(at(0, 0), Palette::warn.color(), 6));
  EXPECT_EQ(at(0, 7).alpha(), 0) << "radius 5.5 only";
  EXPECT_TRUE(uitest::near(at(1, 0), Palette::ok.color(), 6));
  EXPECT_TRUE(uitest::near(at(2, 0), Palette::bad.color(), 6));
  // Eight pixels out, the poor point shows a partly transparent halo with alpha strictly between
  // 40 and 100.
  EXPECT_GT(at(2, 8).alpha(), 40) << "the poor point's halo";
  EXPECT_LT(at(2, 8).alpha(), 100);
  EXPECT_EQ(image.pixelColor(120, 60).alpha(), 0) << "the inside is not filled";
}

}  // namespace
}  // namespace orvant
