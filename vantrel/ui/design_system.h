// The look shared by the status page and the result card: a palette of
// fifteen colours, a plain text label, a rounded button in four styles, a card
// with an optional soft shadow, a round status dot, a pill-shaped tag, a
// one-point separator, the logo mark, and the three-step accuracy grade with
// its colours.
//
// Every piece is a widget made in code and placed by Qt layouts; sizes are in
// device-independent pixels, which stand in for points. Widgets are never
// restored from a form or archive here (there is no .ui file), so no piece
// offers such a constructor.
//
// Fonts are chosen in one place: `systemFont` (the default family that
// fontconfig gives) and `fixedPitchFont` (Menlo when installed, else the
// fixed-pitch family, else the default family at medium weight).
//
// Thread: main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

namespace orvant {

// sRGB components 0..255 of a palette colour (alpha 1).
struct Rgb {
  int red;
  int green;
  int blue;

  QColor color(double alpha = 1.0) const { return QColor::fromRgbF(red / 255.0, green / 255.0, blue / 255.0, alpha); }
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

namespace Palette {
inline constexpr Rgb blue{45, 91, 255};
inline constexpr Rgb ink{28, 36, 48};
inline constexpr Rgb sub{107, 118, 134};
inline constexpr Rgb line{231, 234, 240};
inline constexpr Rgb secondaryFill{238, 241, 246};
inline constexpr Rgb ok{31, 161, 92};
inline constexpr Rgb okFill{231, 246, 238};
inline constexpr Rgb warn{224, 166, 58};
inline constexpr Rgb warnInk{176, 125, 24};
inline constexpr Rgb warnFill{253, 246, 231};
inline constexpr Rgb bad{212, 87, 78};
inline constexpr Rgb badFill{253, 240, 239};
inline constexpr Rgb idle{195, 201, 212};
inline constexpr Rgb backdrop{14, 17, 22};
inline constexpr Rgb backdropLine{42, 49, 64};
inline constexpr Rgb white{255, 255, 255};
}  // namespace Palette

// The weights the design uses, mapped onto Qt's.
enum class FontWeight { regular, medium, semibold, bold, heavy };
QFont::Weight qtWeight(FontWeight weight);

// The system font at `points` (device-independent pixels) and `weight`.
QFont systemFont(double points, FontWeight weight = FontWeight::regular);
// Menlo at `points` when installed, else the fixed-pitch family, else the
// system font at medium weight.
QFont fixedPitchFont(double points);

// ---------------------------------------------------------------------------
// Accuracy grade

enum class AccuracyGrade { excellent, good, poor };

// <= 30 px excellent, <= 60 px good, else (also not a number) poor.
AccuracyGrade gradeFor(double errorPx);

struct GradePresentation {
  std::string_view textKey;  // "quality.excellent", "quality.good", "quality.poor"
  Rgb textColor;
  Rgb tagFill;
  Rgb dotColor;  // dots and map points
};
GradePresentation presentation(AccuracyGrade grade);

// ---------------------------------------------------------------------------
// Tool tips

// A tool tip that shows `text` exactly as it is. Qt has no plain-text tool
// tip: one that looks like markup (a path with "<b>" in it) is taken as rich
// text. So the text is escaped and given as rich text that keeps its spaces
// and line breaks. Empty stays empty (no tool tip).
QString plainToolTip(const QString& text);

// ---------------------------------------------------------------------------
// Label

// The natural width a label asks for: rounded up to a whole point and one
// more, so the last glyph is never clipped; 0 or less stays as it is.
double labelWidthForNaturalWidth(double naturalWidth);

// A text that is not editable or selectable and draws no background. Plain
// text is drawn on one line and truncated at the tail when the label is
// narrower than its text (`setTruncatesTail(false)` clips instead); rich text
// (an attributed string) is shown as Qt rich text.
class Label : public QLabel {
  Q_OBJECT

 public:
  explicit Label(const QString& text = QString(), QWidget* parent = nullptr);

  void setTruncatesTail(bool truncates);
  // Font, colour and alignment in one call, as callers set them.
  void style(const QFont& font, Rgb color, Qt::Alignment alignment = Qt::AlignLeft);
  void setTextColor(Rgb color);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool truncatesTail_ = true;
};

// ---------------------------------------------------------------------------
// RoundedButton

class RoundedButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Style { primary, secondary, ghost, link };

  struct StyleColors {
    std::optional<Rgb> background;  // nothing: clear
    Rgb title;
    FontWeight weight;
  };
  static StyleColors colorsFor(Style style);

  // Corner radius of every button, in points.
  static constexpr double kCornerRadius = 9;
  // Opacity while the mouse is held down on the button.
  static constexpr double kPressedOpacity = 0.7;

  RoundedButton(const QString& title, Style style, double fontSize, std::function<void()> handler,
                QWidget* parent = nullptr);

  Style style() const { return style_; }
  double fontSize() const { return fontSize_; }
  QString title() const { return text(); }
  // Changes the title, keeping style and font size.
  void setTitle(const QString& title);
  // The opacity the button is drawn with now.
  double drawnOpacity() const { return isDown() ? kPressedOpacity : 1.0; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyStyle();
  void fire();

  Style style_;
  double fontSize_;
  std::function<void()> handler_;
};

// ---------------------------------------------------------------------------
// CardView

// A rounded card; with `shadow` a soft shadow of `Palette.ink` at opacity 0.1,
// radius 14, 8 points below. A click on its empty area stops at the card.
class CardView : public QWidget {
  Q_OBJECT

 public:
  CardView(double cornerRadius, QColor fill, bool shadow, QWidget* parent = nullptr);

  double cornerRadius() const { return cornerRadius_; }
  QColor fill() const { return fill_; }
  bool hasShadow() const { return shadow_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double cornerRadius_;
  QColor fill_;
  bool shadow_;
};

// ---------------------------------------------------------------------------
// StatusDot

class StatusDot : public QWidget {
  Q_OBJECT

 public:
  explicit StatusDot(double diameter, QWidget* parent = nullptr);

  Rgb color() const { return color_; }
  void setColor(Rgb color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Rgb color_ = Palette::ok;
};

// ---------------------------------------------------------------------------
// TagLabel

// A pill: `label` inside a rounded fill, 8 points left and right and 2 above
// and below the text.
class TagLabel : public QWidget {
  Q_OBJECT

 public:
  TagLabel(const QString& text, Rgb textColor, QColor fill, double points, FontWeight weight,
           QWidget* parent = nullptr);

  Label* label() const { return label_; }
  QColor fill() const { return fill_; }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Label* label_;
  QColor fill_;
  double cornerRadius_ = 5;
};

// ---------------------------------------------------------------------------
// Separator and logo

// A one-point line in `color`; its width comes from the caller's layout.
QWidget* makeSeparator(Rgb color, QWidget* parent = nullptr);

// The blue rounded square with a white disc in the middle, `size` points wide.
class LogoMark : public QWidget {
  Q_OBJECT

 public:
  explicit LogoMark(double size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
};

// A plain view that takes up the room nobody else wants (hugging priority 1).
QWidget* makeFlexibleSpacer(QWidget* parent = nullptr);

}  // namespace orvant
