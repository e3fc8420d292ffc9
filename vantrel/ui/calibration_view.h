// The full-screen surface on which the user calibrates and tests accuracy: a
// black field with a faint reference grid, the current target, the live
// calibrated gaze point, a few lines of status text and a fixed instruction
// line at the bottom. Key presses and primary-button clicks become six
// commands handed to one stored callback; the controller decides what each
// does and writes back what the view shows, then asks for a repaint
// (`update()`).
//
// Thread: main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointF>
#include <QString>
#include <QWidget>

namespace orvant {

class CalibrationView : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { idle, calibrating, accuracy };
  enum class Key { escape, quit, calibrate, accuracy, reset, trigger };

  // What a key press comes to: ignored (consumed, nothing called), a command,
  // or handed on to the parent widget (the next responder).
  struct KeyDecision {
    enum class Kind { ignore, command, passOn };
    Kind kind = Kind::passOn;
    Key key = Key::trigger;  // for `command`

    friend bool operator==(const KeyDecision&, const KeyDecision&) = default;
  };
  // A key press: repeats are ignored; Escape and Space are `escape` and
  // `trigger`; otherwise the characters without modifiers, lower-cased, "q",
  // "c", "a" and "r" give `quit`, `calibrate`, `accuracy` and `reset`;
  // anything else (no characters, another character) is passed on. `qtKey`
  // is the Qt::Key, `text` the characters the event carries.
  static KeyDecision decideKey(int qtKey, const QString& text, bool isAutoRepeat);

  static constexpr const char* kInstructions =
      "Look at each target, then press SPACE (or click) to collect \u00b7 C calibrate \u00b7 A accuracy \u00b7 "
      "R reset \u00b7 Esc hide \u00b7 Q quit";

  explicit CalibrationView(QWidget* parent = nullptr);

  // The controller's command sink; called once per accepted key or click.
  std::function<void(Key)> keyHandler;
  // Chooses the target's accent colour: red while calibrating, else teal.
  Mode mode = Mode::idle;
  // Normalised screen coordinates (0..1, origin top-left).
  std::optional<QPointF> target;
  std::optional<QPointF> gazePoint;
  std::optional<QPointF> rawGaze;  // kept for the controller; not drawn
  std::vector<std::string> statusLines;
  std::string modeLine;
  std::string instructions = kInstructions;

  // The colours the view draws with (sRGB, alpha 1): the accent of each
  // mode and the gaze point's green.
  static QColor accentColor(Mode mode);
  static QColor gazeColor();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace orvant
