/*
 * Shared look of the interface. Font helpers turn design points into Qt point sizes and pick
 * weights and a fixed-pitch family. An accuracy error in pixels is graded into three levels, each
 * with a text key and colours. A set of small widgets paint themselves with QPainter: Label draws
 * plain text itself so it can elide its tail and measure its own size, and RoundedButton paints a
 * filled or bare button and calls a stored handler on click. CardView, TagLabel and LogoMark fill
 * rounded shapes through one helper, while StatusDot and the separator paint plain shapes.
 */
#include "vantrel/ui/design_system.h"

#include <cmath>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextDocument>

namespace orvant {
namespace {

// Sizes in the design are points; on this platform one device-independent
// pixel stands in for one point, so a point size becomes the Qt point size
// that gives that many pixels at the screen's logical resolution.
double qtPointSize(double points) {
  // Falls back to 96 dpi when there is no primary screen or it reports no resolution. Example: 16
  // points at 96 dpi gives 16·72/96 = 12 Qt points, which render as 16 pixels.
  double dpi = 96.0;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    if (screen->logicalDotsPerInchY() > 0) dpi = screen->logicalDotsPerInchY();
  }
  return points * 72.0 / dpi;
}

// Both corner axes use the same radius, in absolute units rather than percentages.
void fillRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}

// One pixel high and horizontally stretchable; it fills its whole area with a single colour.
// makeSeparator returns it.
class SeparatorLine : public QWidget {
 public:
  SeparatorLine(Rgb color, QWidget* parent) : QWidget(parent), color_(color) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), color_.color());
  }

 private:
  Rgb color_;
};

}  // namespace

// The trailing return is reached only by a value outside the enumerators, such as one cast from an
// integer.
QFont::Weight qtWeight(FontWeight weight) {
  switch (weight) {
    case FontWeight::regular:
      return QFont::Normal;
    case FontWeight::medium:
      return QFont::Medium;
    case FontWeight::semibold:
      return QFont::DemiBold;
    case FontWeight::bold:
      return QFont::Bold;
    case FontWeight::heavy:
      return QFont::ExtraBold;
  }
  return QFont::Normal;
}

QFont systemFont(double points, FontWeight weight) {
  // Starts from the application's default font, so the family follows the platform, then sets size
  // and weight.
  QFont font = QApplication::font();
  font.setPointSizeF(qtPointSize(points));
  font.setWeight(qtWeight(weight));
  return font;
}

// Keeps the named family only if the font Qt actually resolves has that family. Next it tries the
// system fixed font if that resolves to fixed pitch. Otherwise it returns a medium-weight system
// font, so a font always comes back but may be proportional.
QFont fixedPitchFont(double points) {
  QFont menlo("Menlo");
  menlo.setPointSizeF(qtPointSize(points));
  if (QFontInfo(menlo).family() == "Menlo") return menlo;
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(qtPointSize(points));
  if (QFontInfo(fixed).fixedPitch()) return fixed;
  return systemFont(points, FontWeight::medium);
}

// Both limits are inclusive: 30 is excellent, 30.5 and 60 are good, and 60.5 is poor. Negative
// values grade excellent.
AccuracyGrade gradeFor(double errorPx) {
  // A value that is not a number fails both comparisons and grades poor.
  if (errorPx <= 30) return AccuracyGrade::excellent;
  if (errorPx <= 60) return AccuracyGrade::good;
  return AccuracyGrade::poor;
}

// Each grade maps to a text key and three palette colours. The first and last colours are the same
// for excellent and poor; good uses a separate ink colour first.
GradePresentation presentation(AccuracyGrade grade) {
  switch (grade) {
    case AccuracyGrade::excellent:
      return {"quality.excellent", Palette::ok, Palette::okFill, Palette::ok};
    case AccuracyGrade::good:
      return {"quality.good", Palette::warnInk, Palette::warnFill, Palette::warn};
    case AccuracyGrade::poor:
      return {"quality.poor", Palette::bad, Palette::badFill, Palette::bad};
  }
  return {"quality.poor", Palette::bad, Palette::badFill, Palette::bad};
}

// ---------------------------------------------------------------------------
// Tool tips

QString plainToolTip(const QString& text) {
  // Escapes the text as HTML and wraps it in a white-space:pre paragraph. Qt then shows it as rich
  // text while keeping spaces and line breaks and not wrapping. Empty text gives an empty string.
  if (text.isEmpty()) return QString();
  return QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

// ---------------------------------------------------------------------------
// Label

double labelWidthForNaturalWidth(double naturalWidth) {
  // Zero, negative and NaN widths pass through unchanged. Otherwise the width is rounded up and
  // one pixel added, e.g. 41.2 becomes 43, so the fractional text advance fits.
  if (!(naturalWidth > 0)) return naturalWidth;
  return std::ceil(naturalWidth) + 1;
}

// Plain text with no wrapping, no text interaction and a transparent background. sizeHint and
// paintEvent use their own measuring and drawing only while the format stays PlainText.
Label::Label(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextInteractionFlags(Qt::NoTextInteraction);
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground);
  setWordWrap(false);
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Truncation changes the minimum size hint, so the layout is asked to re-query geometry as well as
// repaint.
void Label::setTruncatesTail(bool truncates) {
  truncatesTail_ = truncates;
  updateGeometry();
  update();
}

void Label::style(const QFont& font, Rgb color, Qt::Alignment alignment) {
  setFont(font);
  setTextColor(color);
  // Vertical centring is always added to the alignment given.
  setAlignment(alignment | Qt::AlignVCenter);
}

// Both roles are set; paintEvent draws with WindowText.
void Label::setTextColor(Rgb color) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, color.color());
  palette.setColor(QPalette::Text, color.color());
  setPalette(palette);
}

// Rich text keeps QLabel's hint, with only the width widened the same way. Plain text measures the
// width from the font's advance and the height from its line height, each plus the contents
// margins.
QSize Label::sizeHint() const {
  if (textFormat() != Qt::PlainText) {
    const QSize base = QLabel::sizeHint();
    return {static_cast<int>(labelWidthForNaturalWidth(base.width())), base.height()};
  }
  const QFontMetricsF metrics(font());
  const double width = labelWidthForNaturalWidth(metrics.horizontalAdvance(text()));
  const QMargins margins = contentsMargins();
  return {static_cast<int>(std::max(0.0, width)) + margins.left() + margins.right(),
          static_cast<int>(std::ceil(metrics.height())) + margins.top() + margins.bottom()};
}

// A truncating label may shrink to the ellipsis width alone. Any other label reports its full size
// hint as its minimum.
QSize Label::minimumSizeHint() const {
  if (textFormat() != Qt::PlainText || !truncatesTail_) return sizeHint();
  // A truncating label may shrink down to its ellipsis.
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("\u2026")))), sizeHint().height()};
}

// Rich text goes to QLabel. Plain text is drawn in the WindowText colour on one line, and is
// elided at the right only when truncation is on and the text is wider than the contents
// rectangle.
void Label::paintEvent(QPaintEvent* event) {
  if (textFormat() != Qt::PlainText) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  const QRectF area = contentsRect();
  const QFontMetricsF metrics(font());
  QString shown = text();
  if (truncatesTail_ && metrics.horizontalAdvance(shown) > area.width()) {
    shown = metrics.elidedText(shown, Qt::ElideRight, area.width());
  }
  painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

// ---------------------------------------------------------------------------
// RoundedButton

RoundedButton::StyleColors RoundedButton::colorsFor(Style style) {
  // Primary and secondary have a background; ghost and link have none, which also cuts their
  // padding in sizeHint.
  switch (style) {
    case Style::primary:
      return {Palette::blue, Palette::white, FontWeight::semibold};
    case Style::secondary:
      return {Palette::secondaryFill, Palette::ink, FontWeight::semibold};
    case Style::ghost:
      return {std::nullopt, Palette::sub, FontWeight::medium};
    case Style::link:
      return {std::nullopt, Palette::blue, FontWeight::medium};
  }
  // Reached only by a value outside the enumerators.
  return {std::nullopt, Palette::ink, FontWeight::regular};
}

// Takes no keyboard focus and shows a pointing-hand cursor. The clicked signal is routed to fire,
// which calls the handler only if one is set.
RoundedButton::RoundedButton(const QString& title, Style style, double fontSize, std::function<void()> handler,
                             QWidget* parent)
    : QAbstractButton(parent), style_(style), fontSize_(fontSize), handler_(std::move(handler)) {
  setFocusPolicy(Qt::NoFocus);  // no focus ring
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_TranslucentBackground);
  connect(this, &QAbstractButton::clicked, this, [this] { fire(); });
  // QAbstractButton repaints on press and release itself; the pressed state
  // draws the whole button at reduced opacity.
  setText(title);
  // Sets the font from the style's weight. setTitle repeats this because a new title changes the
  // size hint.
  applyStyle();
}

void RoundedButton::setTitle(const QString& title) {
  setText(title);
  applyStyle();
}

void RoundedButton::applyStyle() {
  setFont(systemFont(fontSize_, colorsFor(style_).weight));
  updateGeometry();
  update();
}

void RoundedButton::fire() {
  if (handler_) handler_();
}

// Width is the text advance plus 16 points per side when filled, or 4 when bare; height is the
// line height plus 8. Example: a 60-pixel title on a primary button gives a width of 92.
QSize RoundedButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  const bool filled = colorsFor(style_).background.has_value();
  const double padding = filled ? 16 : 4;
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + 2 * padding)),
          static_cast<int>(std::ceil(metrics.height() + 8))};
}

// The button never reports a size below its natural one, so layouts do not squeeze its text.
QSize RoundedButton::minimumSizeHint() const { return sizeHint(); }

void RoundedButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // One opacity applies to the fill and the title alike.
  painter.setOpacity(drawnOpacity());
  const StyleColors colors = colorsFor(style_);
  if (colors.background) fillRoundedRect(painter, QRectF(rect()), kCornerRadius, colors.background->color());
  painter.setFont(font());
  painter.setPen(colors.title.color());
  painter.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---------------------------------------------------------------------------
// CardView

CardView::CardView(double cornerRadius, QColor fill, bool shadow, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), fill_(fill), shadow_(shadow) {
  // The shadow is a graphics effect drawn in ink at 10% opacity. Without it, the card paints only
  // its rounded fill.
  setAttribute(Qt::WA_TranslucentBackground);
  if (shadow_) {
    auto* effect = new QGraphicsDropShadowEffect(this);
    effect->setColor(Palette::ink.color(0.1));
    // A layer's shadow radius is about half of the blur a drop-shadow effect
    // is given here; the offset is 8 points downwards.
    effect->setBlurRadius(28);
    effect->setOffset(0, 8);
    setGraphicsEffect(effect);
  }
}

void CardView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fillRoundedRect(painter, QRectF(rect()), cornerRadius_, fill_);
}

// A click on the card's empty area ends here and never reaches a view behind.
void CardView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void CardView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// ---------------------------------------------------------------------------
// StatusDot

StatusDot::StatusDot(double diameter, QWidget* parent) : QWidget(parent) {
  // The diameter is rounded to whole pixels for the fixed square, and the ellipse fills that
  // square.
  const int side = static_cast<int>(std::lround(diameter));
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
}

void StatusDot::setColor(Rgb color) {
  color_ = color;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_.color());
  painter.drawEllipse(QRectF(rect()));
}

// ---------------------------------------------------------------------------
// TagLabel

TagLabel::TagLabel(const QString& text, Rgb textColor, QColor fill, double points, FontWeight weight, QWidget* parent)
    : QWidget(parent), label_(new Label(text)), fill_(fill) {
  // The inner label elides its tail and sits inside 8-pixel side and 2-pixel top and bottom
  // margins. The widget paints the rounded fill behind it.
  setAttribute(Qt::WA_TranslucentBackground);
  label_->style(systemFont(points, weight), textColor, Qt::AlignLeft);
  label_->setTruncatesTail(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 2, 8, 2);
  layout->setSpacing(0);
  layout->addWidget(label_);
}

// Only a repaint follows, since the radius does not change the size.
void TagLabel::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  update();
}

void TagLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fillRoundedRect(painter, QRectF(rect()), cornerRadius_, fill_);
}

// ---------------------------------------------------------------------------
// Separator, logo, spacer

QWidget* makeSeparator(Rgb color, QWidget* parent) { return new SeparatorLine(color, parent); }

LogoMark::LogoMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
  const int side = static_cast<int>(std::lround(size));
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
}

// Proportions are on a 34-unit grid: outer radius 9/34 of the size, and a centred inner square
// 12/34 wide with radius 6/34. Example: size 34 gives a blue square with radius 9, and a white
// 12-unit square with radius 6 at its centre.
void LogoMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fillRoundedRect(painter, QRectF(0, 0, size_, size_), size_ * 9 / 34, Palette::blue.color());
  const double inner = size_ * 12 / 34;
  const QRectF innerRect(size_ / 2 - inner / 2, size_ / 2 - inner / 2, inner, inner);
  fillRoundedRect(painter, innerRect, size_ * 6 / 34, Palette::white.color());
}

// Expands horizontally but has an Ignored vertical policy and zero minimum, so it absorbs spare
// width in a row without asking for height.
QWidget* makeFlexibleSpacer(QWidget* parent) {
  auto* spacer = new QWidget(parent);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  spacer->setMinimumSize(0, 0);
  return spacer;
}

}  // namespace orvant
