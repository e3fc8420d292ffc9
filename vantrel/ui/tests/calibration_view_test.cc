/*
 * Tests the calibration view's key mapping, its event routing and its painting. decideKey is
 * checked as a pure function of key code, text and repeat flag. Real key and mouse events are then
 * sent to a view inside a counting parent, to see which reach keyHandler and which go on to the
 * parent. The drawing tests set the view's public mode, target, gaze point and text fields, then
 * grab the widget into an image and sample pixels. Normalised positions are scaled by the 1000 by
 * 700 size.
 */
#include "vantrel/ui/calibration_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

using Key = CalibrationView::Key;
using Decision = CalibrationView::KeyDecision;
using Kind = Decision::Kind;

TEST(CalibrationViewKeysTest, DecidesEachKey) {
  struct Case {
    const char* name;
    int qtKey;
    QString text;
    bool repeat;
    Decision want;
  };
  // Upper case Q and control Q still quit, so the mapping does not rest on the text alone. A
  // repeated press is ignored even for a mapped key. In the ignore and passOn rows, Key::trigger
  // is only a filler in the expected decision.
  const Case kCases[] = {
      {"escape", Qt::Key_Escape, "\x1b", false, {Kind::command, Key::escape}},
      {"space", Qt::Key_Space, " ", false, {Kind::command, Key::trigger}},
      {"q", Qt::Key_Q, "q", false, {Kind::command, Key::quit}},
      {"shift_q", Qt::Key_Q, "Q", false, {Kind::command, Key::quit}},
      {"control_q", Qt::Key_Q, "\x11", false, {Kind::command, Key::quit}},
      {"c", Qt::Key_C, "c", false, {Kind::command, Key::calibrate}},
      {"caps_a", Qt::Key_A, "A", false, {Kind::command, Key::accuracy}},
      {"r", Qt::Key_R, "r", false, {Kind::command, Key::reset}},
      {"repeat_space", Qt::Key_Space, " ", true, {Kind::ignore, Key::trigger}},
      {"repeat_c", Qt::Key_C, "c", true, {Kind::ignore, Key::trigger}},
      {"digit", Qt::Key_1, "1", false, {Kind::passOn, Key::trigger}},
      {"arrow", Qt::Key_Left, "", false, {Kind::passOn, Key::trigger}},
      {"other_letter", Qt::Key_X, "x", false, {Kind::passOn, Key::trigger}},
      {"shift_alone", Qt::Key_Shift, "", false, {Kind::passOn, Key::trigger}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalibrationView::decideKey(c.qtKey, c.text, c.repeat), c.want);
  }
}

// Counts the key presses the view hands on.
class Parent : public QWidget {
 public:
  int keysSeen = 0;

 protected:
  // Accepting stops the event from travelling further up, so each press is counted once.
  void keyPressEvent(QKeyEvent* event) override {
    ++keysSeen;
    event->accept();
  }
};

TEST(CalibrationViewKeysTest, EventsReachTheHandlerOrTheParent) {
  Parent parent;
  // The parent owns the view through Qt's parent link, so the test never deletes it.
  auto* view = new CalibrationView(&parent);
  std::vector<Key> keys;
  // Only command decisions reach the handler, and they arrive in the order pressed.
  view->keyHandler = [&keys](Key key) { keys.push_back(key); };

  auto press = [view](int key, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                      bool repeat = false) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text, repeat);
    QApplication::sendEvent(view, &event);
  };
  // Shift C calibrates, the repeated c is ignored, space triggers and escape escapes. 5 and Down
  // are passOn and land in Parent, which gives three keys and two parent presses.
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  press(Qt::Key_C, "c", Qt::NoModifier, /*repeat=*/true);
  press(Qt::Key_Space, " ");
  press(Qt::Key_Escape, "\x1b");
  press(Qt::Key_5, "5");
  press(Qt::Key_Down, "");
  EXPECT_EQ(keys, (std::vector<Key>{Key::calibrate, Key::trigger, Key::escape}));
  EXPECT_EQ(parent.keysSeen, 2) << "the digit and the arrow go on to the next responder";

  // Only the primary button collects; the other buttons do nothing.
  for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton, Qt::BackButton}) {
    // Presses with the right, middle and back buttons must leave keys at three.
    QMouseEvent other(QEvent::MouseButtonPress, QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(view, &other);
  }
  EXPECT_EQ(keys.size(), 3u);
  // A left press acts like the trigger key and adds a fourth entry.
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &click);
  EXPECT_EQ(keys.back(), Key::trigger);
  EXPECT_EQ(keys.size(), 4u);

  // With no handler, the mapped q and the left click are swallowed by the view rather than passed
  // on, so the parent count stays at two.
  view->keyHandler = nullptr;
  press(Qt::Key_Q, "q");
  QApplication::sendEvent(view, &click);
  EXPECT_EQ(parent.keysSeen, 2) << "a mapped key without a handler is dropped, not passed on";
}

class CalibrationViewDrawingTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 1000;
  static constexpr int kHeight = 700;

  void SetUp() override { view_.resize(kWidth, kHeight); }

  // grab renders the widget offscreen, so exact pixels can be read without showing a window.
  QImage render() { return view_.grab().toImage(); }

  CalibrationView view_;
};

TEST_F(CalibrationViewDrawingTest, TargetGazePointAndBlackElsewhere) {
  view_.mode = CalibrationView::Mode::accuracy;
  view_.target = QPointF(0.3, 0.3);
  view_.gazePoint = QPointF(0.7, 0.6);
  view_.statusLines = {"Status: Tracking", "", "Third"};
  view_.modeLine = "ACCURACY TEST 1/13";
  const QImage image = render();
  // The target (0.3, 0.3) on the 1000 by 700 view lands at pixel (300, 210). The gaze point (0.7,
  // 0.6) lands at (700, 420).
  const QPoint c(300, 210);
  const QColor teal = CalibrationView::accentColor(CalibrationView::Mode::accuracy);

  struct Sample {
    const char* name;
    QPoint at;
    QColor want;
  };
  // The gaze dot's core and halo are expected at 90% and 35% of each channel of the gaze colour.
  QColor gazeCore = CalibrationView::gazeColor();
  gazeCore = QColor::fromRgbF(gazeCore.redF() * 0.9, gazeCore.greenF() * 0.9, gazeCore.blueF() * 0.9);
  QColor gazeHalo = CalibrationView::gazeColor();
  gazeHalo = QColor::fromRgbF(gazeHalo.redF() * 0.35, gazeHalo.greenF() * 0.35, gazeHalo.blueF() * 0.35);
  const Sample kSamples[] = {
      {"target_disc", c + QPoint(5, 5), teal},
      {"inner_ring", c + QPoint(21, 21), teal},  // radius 30 at 45 degrees
      {"outer_ring", c + QPoint(32, 32), Qt::white},  // radius 46
      {"crosshair_end", c + QPoint(68, 0), Qt::white},
      {"gaze_core", QPoint(700 + 3, 420 + 3), gazeCore},
      {"gaze_halo", QPoint(700 + 18, 420), gazeHalo},
      {"field", QPoint(600, 300), Qt::black},
      {"beyond_crosshair", c + QPoint(80, 3), Qt::black},
      {"empty_status_line", QPoint(60, 58), Qt::black},
  };
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    const QColor got = image.pixelColor(s.at);
    EXPECT_TRUE(uitest::near(got, s.want, 12)) << got.name().toStdString() << " want " << s.want.name().toStdString();
  }

  // Text: something drawn on the first and third status lines, the mode line
  // under them and the instructions 40 above the bottom; nothing on the blank
  // second line.
  auto inkInRows = [&image](int top, int bottom) {
    // Counts pixels with lightness above 120 in a band of rows, across x 24 to 399.
    int lit = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = 24; x < 400; ++x) lit += image.pixelColor(x, y).lightness() > 120 ? 1 : 0;
    }
    return lit;
  };
  // The bands follow a 26-pixel spacing from 24: the first status line in 24 to 44, the blank
  // second in 52 to 70, and the third in 76 to 96.
  EXPECT_GT(inkInRows(24, 44), 20);
  EXPECT_EQ(inkInRows(52, 70), 0);
  EXPECT_GT(inkInRows(76, 96), 20);
  EXPECT_GT(inkInRows(102, 122), 20) << "the mode line sits 26 under the third status line";
  EXPECT_GT(inkInRows(kHeight - 40, kHeight - 20), 20);
}

TEST_F(CalibrationViewDrawingTest, AccentFollowsTheMode) {
  // The target sits at the centre (500, 350), so (505, 355) lies inside its disc and shows the
  // accent.
  view_.target = QPointF(0.5, 0.5);
  struct Case {
    CalibrationView::Mode mode;
    QColor want;
  };
  // Idle shares the accuracy teal; only calibrating switches to red.
  const Case kCases[] = {
      {CalibrationView::Mode::calibrating, QColor(255, 59, 48)},
      {CalibrationView::Mode::accuracy, QColor(48, 176, 199)},
      {CalibrationView::Mode::idle, QColor(48, 176, 199)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    view_.mode = c.mode;
    EXPECT_TRUE(uitest::near(render().pixelColor(505, 355), c.want, 6));
  }
}

TEST_F(CalibrationViewDrawingTest, IdleWithoutTargetDrawsNoTarget) {
  const QImage image = render();
  int coloured = 0;
  // Clear of the text lines at the top and bottom.
  for (int y = 130; y < kHeight - 50; y += 2) {
    for (int x = 0; x < kWidth; x += 2) {
      const QColor p = image.pixelColor(x, y);
      coloured += (p.red() != p.green() || p.green() != p.blue()) ? 1 : 0;
    }
  }
  EXPECT_EQ(coloured, 0) << "only the black field, the grey grid and white text";
  EXPECT_TRUE(uitest::near(image.pixelColor(kWidth / 2 + 5, kHeight / 2 + 5), Qt::black, 0));
  // (500, 5) lies on the middle vertical grid line, so it must be lighter than the black field.
  EXPECT_GT(image.pixelColor(kWidth / 2, 5).lightness(), 10) << "the grid line at the middle";
}

TEST_F(CalibrationViewDrawingTest, TargetOnTheEdgeIsCutNotMoved) {
  view_.mode = CalibrationView::Mode::calibrating;
  // A target at (0, 0) is centred on the corner, so the quarter of its disc inside the view still
  // colours (4, 4).
  view_.target = QPointF(0, 0);
  const QImage image = render();
  EXPECT_TRUE(uitest::near(image.pixelColor(4, 4), QColor(255, 59, 48), 12));
}

}  // namespace
}  // namespace orvant
