// The result card laid over the calibration view after an accuracy test: a
// dark translucent backdrop with, in its centre, either the summary card (the
// median error as a big number, its grade, mean and maximum, three actions) or
// the per-point detail view (a map of the targets coloured by grade, a legend
// and the list of per-target errors).
//
// The texts and grades of both faces come from plain models
// (`ResultSummaryModel`, `ResultDetailModel`) that a test builds without a
// window; the widgets only lay them out and paint.
//
// Thread: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "vantrel/calibration/gaze_accuracy.h"
#include "vantrel/ui/design_system.h"
#include "vantrel/ui/localization.h"

namespace orvant {

// printf-style fill of a table text with one number ("%.0f", "%.1f", "%d")
// or one string ("%@").
std::string formatNumber(std::string_view format, double value);
std::string formatInteger(std::string_view format, long long value);
std::string formatString(std::string_view format, std::string_view value);

struct ResultSummaryModel {
  std::string title;       // "result.title"
  std::string bigNumber;   // median, "%.0f"
  std::string unit;        // "detail.unit"
  AccuracyGrade grade;     // of the median
  std::string quality;     // "result.quality" with the grade's text
  std::string mean;        // "result.mean" with the mean
  std::string max;         // "result.max" with the maximum
  std::string done;        // "button.done"
  std::string recalibrate; // "button.recalibrate"
  std::string perPoint;    // "button.perPoint"
};
ResultSummaryModel summaryModel(const GazeAccuracyResult& result, AppLanguage language);

struct PointRowModel {
  std::string name;   // "P01 " and the position name
  std::string value;  // error, "%.1f", no unit
  AccuracyGrade grade;
};

struct ResultDetailModel {
  std::vector<PointRowModel> rows;  // one per entry of `perPoint`, in order
  std::string total;                // "detail.total" with the number of rows
  std::string back;                 // "‹ " and "button.back"
  std::string done;                 // "button.done"
  // The legend's three parts: range texts in order excellent, good, poor.
  std::vector<std::pair<AccuracyGrade, std::string>> legend;
};
ResultDetailModel detailModel(const GazeAccuracyResult& result, AppLanguage language);

// The targets of an accuracy result drawn where they were, coloured by their
// error; the outline is a rounded rectangle, the inside is left transparent.
class PointMapView : public QWidget {
  Q_OBJECT

 public:
  explicit PointMapView(std::vector<GazePointAccuracy> points, QWidget* parent = nullptr);

  const std::vector<GazePointAccuracy>& points() const { return points_; }
  // Where an entry is drawn in a view of `size`.
  static QPointF pointPosition(const GazePointAccuracy& point, QSizeF size);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<GazePointAccuracy> points_;
};

class ResultOverlayView : public QWidget {
  Q_OBJECT

 public:
  explicit ResultOverlayView(GazeAccuracyResult result, QWidget* parent = nullptr);

  const GazeAccuracyResult& result() const { return result_; }
  bool showsDetail() const { return showsDetail_; }
  // Switches faces (the per-point and Back buttons do this).
  void setShowsDetail(bool showsDetail);

  // Set by the controller; a Done or Recalibrate press with none set does
  // nothing.
  std::function<void()> onDone;
  std::function<void()> onRecalibrate;

  // Removes the content and builds the face that `showsDetail` chooses,
  // looking every text up again.
  void rebuild();

  // The face now shown (a `CardView` for the summary, a plain view for the
  // detail); its buttons are named "doneButton", "recalibrateButton",
  // "perPointButton" and "backButton".
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* buildSummary();
  QWidget* buildDetail();

  GazeAccuracyResult result_;
  bool showsDetail_ = false;
  QWidget* content_ = nullptr;
};

}  // namespace orvant
