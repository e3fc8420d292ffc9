/*
 * Tests the design-system helpers: the grading of accuracy errors in pixels, the table from grade
 * to look, the palette values and their QColor form, and the custom widgets. Widgets are built
 * without a window where possible and inspected by grabbing them into an image. Press and release
 * events are sent straight to buttons and cards to check dimming, firing and whether a click
 * stops.
 */
#include "vantrel/ui/design_system.h"

#include <cmath>

#include <QMouseEvent>
#include <gtest/gtest.h>

#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

TEST(DesignSystemTest, GradeBoundaries) {
  struct Case {
    double errorPx;
    AccuracyGrade want;
  };
  // The bounds are inclusive: 30 is still excellent and 60 still good, while anything just above
  // drops a grade. A huge error and NaN both grade poor.
  const Case kCases[] = {
      {0, AccuracyGrade::excellent},     {30, AccuracyGrade::excellent}, {30.0001, AccuracyGrade::good},
      {60, AccuracyGrade::good},         {60.01, AccuracyGrade::poor},   {1e9, AccuracyGrade::poor},
      {std::nan(""), AccuracyGrade::poor},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.errorPx);
    EXPECT_EQ(gradeFor(c.errorPx), c.want);
  }
  struct Look {
    AccuracyGrade grade;
    const char* key;
    Rgb text, fill, dot;
  };
  // Good uses the darker warning ink for its text but the plain warning colour for its dot.
  // Excellent and poor use one colour for both.
  const Look kLooks[] = {
      {AccuracyGrade::excellent, "quality.excellent", Palette::ok, Palette::okFill, Palette::ok},
      {AccuracyGrade::good, "quality.good", Palette::warnInk, Palette::warnFill, Palette::warn},
      {AccuracyGrade::poor, "quality.poor", Palette::bad, Palette::badFill, Palette::bad},
  };
  for (const Look& l : kLooks) {
    SCOPED_TRACE(l.key);
    const GradePresentation p = presentation(l.grade);
    EXPECT_EQ(p.textKey, l.key);
    EXPECT_EQ(p.textColor, l.text);
    EXPECT_EQ(p.tagFill, l.fill);
    EXPECT_EQ(p.dotColor, l.dot);
  }
}

TEST(DesignSystemTest, PaletteComponents) {
  struct Case {
    const char* name;
    Rgb color;
    Rgb want;
  };
  // Pins each palette entry to exact 0 to 255 components, so any change to a colour shows up here.
  const Case kCases[] = {
      {"blue", Palette::blue, {45, 91, 255}},          {"ink", Palette::ink, {28, 36, 48}},
      {"sub", Palette::sub, {107, 118, 134}},          {"line", Palette::line, {231, 234, 240}},
      {"secondaryFill", Palette::secondaryFill, {238, 241, 246}},
      {"ok", Palette::ok, {31, 161, 92}},              {"okFill", Palette::okFill, {231, 246, 238}},
      {"warn", Palette::warn, {224, 166, 58}},         {"warnInk", Palette::warnInk, {176, 125, 24}},
      {"warnFill", Palette::warnFill, {253, 246, 231}}, {"bad", Palette::bad, {212, 87, 78}},
      {"badFill", Palette::badFill, {253, 240, 239}},  {"idle", Palette::idle, {195, 201, 212}},
      {"backdrop", Palette::backdrop, {14, 17, 22}},   {"backdropLine", Palette::backdropLine, {42, 49, 64}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.color, c.want);
    // color() must give an opaque QColor with the same components.
    const QColor q = c.color.color();
    EXPECT_EQ(q.red(), c.want.red);
    EXPECT_EQ(q.green(), c.want.green);
    EXPECT_EQ(q.blue(), c.want.blue);
    EXPECT_EQ(q.alpha(), 255);
  }
}

TEST(DesignSystemTest, ButtonStyles) {
  struct Case {
    RoundedButton::Style style;
    std::optional<Rgb> background;
    Rgb title;
    FontWeight weight;
  };
  // Ghost and link have no background, so nothing may be drawn behind their title.
  const Case kCases[] = {
      {RoundedButton::Style::primary, Palette::blue, Palette::white, FontWeight::semibold},
      {RoundedButton::Style::secondary, Palette::secondaryFill, Palette::ink, FontWeight::semibold},
      {RoundedButton::Style::ghost, std::nullopt, Palette::sub, FontWeight::medium},
      {RoundedButton::Style::link, std::nullopt, Palette::blue, FontWeight::medium},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    const RoundedButton::StyleColors colors = RoundedButton::colorsFor(c.style);
    EXPECT_EQ(colors.background, c.background);
    EXPECT_EQ(colors.title, c.title);
    EXPECT_EQ(colors.weight, c.weight);

    // 14 is the font size and nullptr the action; the button is only grabbed, never clicked.
    RoundedButton button("Go", c.style, 14, nullptr);
    button.resize(120, 40);
    const QImage image = button.grab().toImage();
    const QColor middleEdge = image.pixelColor(4, 20);  // inside the fill, clear of the title
    if (c.background) {
      EXPECT_TRUE(uitest::near(middleEdge, c.background->color(), 2)) << middleEdge.name().toStdString();
    } else {
      EXPECT_EQ(middleEdge.alpha(), 0) << "a clear button draws no fill";
    }
  }
}

TEST(DesignSystemTest, ChangingTheTitleKeepsStyleAndSize) {
  RoundedButton button("Start", RoundedButton::Style::primary, 14, nullptr);
  // Captured before the title change, to show that setTitle leaves the font untouched.
  const QFont before = button.font();
  button.setTitle("A much longer title");
  EXPECT_EQ(button.title(), "A much longer title");
  EXPECT_EQ(button.style(), RoundedButton::Style::primary);
  EXPECT_EQ(button.fontSize(), 14);
  EXPECT_EQ(button.font(), before);
  // FontWeight::semibold comes out as QFont::DemiBold.
  EXPECT_EQ(button.font().weight(), QFont::DemiBold);
}

TEST(DesignSystemTest, PressedButtonIsDimmedAndReleasingOutsideCallsNothing) {
  int fired = 0;
  RoundedButton button("Go", RoundedButton::Style::primary, 14, [&fired] { ++fired; });
  button.resize(100, 40);
  button.show();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 20), button.mapToGlobal(QPointF(50, 20)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&button, &press);
  // A press dims the button to 0.7 opacity until the release.
  EXPECT_DOUBLE_EQ(button.drawnOpacity(), 0.7);
  // The release at x 300 falls outside the 100-wide button. It restores full opacity without
  // calling the action.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(300, 20), button.mapToGlobal(QPointF(300, 20)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&button, &release);
  EXPECT_DOUBLE_EQ(button.drawnOpacity(), 1.0);
  EXPECT_EQ(fired, 0);

  // The same press is reused; this time the release lands inside, so the action runs exactly once.
  QApplication::sendEvent(&button, &press);
  QMouseEvent releaseInside(QEvent::MouseButtonRelease, QPointF(50, 20), button.mapToGlobal(QPointF(50, 20)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&button, &releaseInside);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
}

// Counts the clicks that reach it.
class ClickCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  // Accepting marks the press as handled, so it is counted once.
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    event->accept();
  }
};

TEST(DesignSystemTest, ClickOnAnEmptyCardStopsAtTheCard) {
  ClickCounter behind;
  behind.resize(400, 300);
  // The card is a child of behind, which owns and deletes it.
  auto* card = new CardView(14, Qt::white, /*shadow=*/true, &behind);
  card->setGeometry(50, 50, 300, 200);
  EXPECT_TRUE(card->hasShadow());
  behind.show();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 100), card->mapToGlobal(QPointF(150, 100)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // The event goes to the card directly. If the card ignored it, Qt would pass it to behind and
  // presses would rise.
  QApplication::sendEvent(card, &press);
  EXPECT_EQ(behind.presses, 0);
}

TEST(DesignSystemTest, SmallPieces) {
  struct Width {
    double natural;
    double want;
  };
  // Positive widths round up and gain one: 120.2 gives 122 and 120 gives 121. Zero and negative
  // widths come back unchanged.
  for (const Width& w : {Width{120.2, 122}, Width{120, 121}, Width{0, 0}, Width{-3, -3}}) {
    SCOPED_TRACE(w.natural);
    EXPECT_EQ(labelWidthForNaturalWidth(w.natural), w.want);
  }

  // An 8-point dot is 8 by 8 and starts in the ok colour.
  StatusDot dot(8);
  EXPECT_EQ(dot.size(), QSize(8, 8));
  EXPECT_EQ(dot.color(), Palette::ok);
  dot.setColor(Palette::bad);
  const QImage image = dot.grab().toImage();
  EXPECT_TRUE(uitest::near(image.pixelColor(4, 4), Palette::bad.color(), 2));
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "round: the corner stays clear";

  LogoMark logo(34);
  EXPECT_EQ(logo.size(), QSize(34, 34));
  const QImage mark = logo.grab().toImage();
  // (17, 24) is 7 below the centre of the 34-point mark, which is past the 6-point radius of a
  // 12-wide disc, so it shows blue.
  EXPECT_TRUE(uitest::near(mark.pixelColor(17, 17), Qt::white, 2));
  EXPECT_TRUE(uitest::near(mark.pixelColor(6, 17), Palette::blue.color(), 2));
  EXPECT_TRUE(uitest::near(mark.pixelColor(17, 24), Palette::blue.color(), 2)) << "the disc is 12 wide";

  TagLabel tag("Quality", Palette::ok, Palette::okFill.color(), 12, FontWeight::bold);
  tag.adjustSize();
  // The tag adds 16 to its label's width and 4 to its height in total.
  EXPECT_EQ(tag.width(), tag.label()->sizeHint().width() + 16);
  EXPECT_EQ(tag.height(), tag.label()->sizeHint().height() + 4);
  EXPECT_EQ(tag.cornerRadius(), 5);

  // The caller owns the returned widget, hence the delete below.
  QWidget* separator = makeSeparator(Palette::line);
  EXPECT_EQ(separator->minimumHeight(), 1);
  EXPECT_EQ(separator->maximumHeight(), 1);
  delete separator;
}

}  // namespace
}  // namespace orvant
