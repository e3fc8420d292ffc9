#include "vantrel/ui/calibration_view.h"

#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "vantrel/ui/design_system.h"

namespace orvant {
namespace {

// The system colours the view uses, in their light-appearance sRGB values.
const QColor kSystemRed = QColor(255, 59, 48);
const QColor kSystemTeal = QColor(48, 176, 199);
const QColor kSystemGreen = QColor(52, 199, 89);

QColor whiteLevel(double level, double alpha = 1.0) { return QColor::fromRgbF(level, level, level, alpha); }

const QFont& textFont() {
  static const QFont kFont = fixedPitchFont(16);
  return kFont;
}

void drawCircle(QPainter& painter, QPointF centre, double diameter) {
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

void fillDisc(QPainter& painter, QPointF centre, double diameter, const QColor& color) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
  painter.setBrush(Qt::NoBrush);
}

void drawLine(QPainter& painter, const std::string& text, QPointF topLeft) {
  if (text.empty() || !std::isfinite(topLeft.x()) || !std::isfinite(topLeft.y())) return;
  // One line, top-left at the point; the rectangle only has to be big enough.
  painter.drawText(QRectF(topLeft, QSizeF(1e6, 1e4)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   QString::fromStdString(text));
}

}  // namespace

CalibrationView::KeyDecision CalibrationView::decideKey(int qtKey, const QString& text, bool isAutoRepeat) {
  using Kind = KeyDecision::Kind;
  if (isAutoRepeat) return {Kind::ignore, Key::trigger};
  if (qtKey == Qt::Key_Escape) return {Kind::command, Key::escape};
  if (qtKey == Qt::Key_Space) return {Kind::command, Key::trigger};
  // The characters without modifiers: a letter key gives its letter also
  // while Control or Alt change what the event's text holds.
  QString characters = text;
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) characters = QChar('a' + (qtKey - Qt::Key_A));
  if (characters.isEmpty()) return {Kind::passOn, Key::trigger};
  const QString lower = characters.toLower();
  if (lower == "q") return {Kind::command, Key::quit};
  if (lower == "c") return {Kind::command, Key::calibrate};
  if (lower == "a") return {Kind::command, Key::accuracy};
  if (lower == "r") return {Kind::command, Key::reset};
  return {Kind::passOn, Key::trigger};
}

CalibrationView::CalibrationView(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor CalibrationView::accentColor(Mode mode) { return mode == Mode::calibrating ? kSystemRed : kSystemTeal; }

QColor CalibrationView::gazeColor() { return kSystemGreen; }

void CalibrationView::keyPressEvent(QKeyEvent* event) {
  const KeyDecision decision = decideKey(event->key(), event->text(), event->isAutoRepeat());
  switch (decision.kind) {
    case KeyDecision::Kind::ignore:
      event->accept();
      return;
    case KeyDecision::Kind::passOn:
      QWidget::keyPressEvent(event);  // ignores it, so the parent sees it
      return;
    case KeyDecision::Kind::command:
      event->accept();
      // Without a handler the key is dropped, not passed on.
      if (keyHandler) keyHandler(decision.key);
      return;
  }
}

void CalibrationView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  // Only the primary button is a click that collects; a stray right or
  // middle click does nothing.
  if (event->button() != Qt::LeftButton) return;
  if (keyHandler) keyHandler(Key::trigger);
}

void CalibrationView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const double w = width();
  const double h = height();

  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.fillRect(QRectF(0, 0, w, h), Qt::black);

  // Reference grid; the lines at 0.1, 0.5 and 0.9 pass through the nine
  // calibration targets.
  painter.setPen(QPen(whiteLevel(0.16), 1));
  for (double f : {0.1, 0.25, 0.5, 0.75, 0.9}) {
    painter.drawLine(QPointF(f * w, 0), QPointF(f * w, h));
    painter.drawLine(QPointF(0, f * h), QPointF(w, f * h));
  }

  if (target) {
    const QPointF c(target->x() * w, target->y() * h);
    const QColor accent = accentColor(mode);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 3));
    drawCircle(painter, c, 92);
    painter.setPen(QPen(accent, 3));
    drawCircle(painter, c, 60);
    fillDisc(painter, c, 18, accent);
    QPainterPath cross;
    cross.moveTo(c.x() - 70, c.y());
    cross.lineTo(c.x() + 70, c.y());
    cross.moveTo(c.x(), c.y() - 70);
    cross.lineTo(c.x(), c.y() + 70);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawPath(cross);
  }

  if (gazePoint) {
    const QPointF g(gazePoint->x() * w, gazePoint->y() * h);
    QColor halo = gazeColor();
    halo.setAlphaF(0.35);
    QColor core = gazeColor();
    core.setAlphaF(0.9);
    fillDisc(painter, g, 52, halo);
    fillDisc(painter, g, 14, core);
  }

  painter.setFont(textFont());
  painter.setPen(whiteLevel(0.92));
  double y = 24;
  for (const std::string& line : statusLines) {
    drawLine(painter, line, QPointF(24, y));
    y += 26;  // an empty entry still takes its line
  }
  drawLine(painter, modeLine, QPointF(24, y));
  drawLine(painter, instructions, QPointF(24, h - 40));
}

}  // namespace orvant
