// The window class of the calibration surface and of the status page: a
// top-level widget that takes keyboard focus and key events also when it is
// frameless (borderless full-screen), where a window manager might otherwise
// not give it the keyboard.
//
// Thread: main thread only.
#pragma once

#include <QWidget>

namespace orvant {

class KeyableWindow : public QWidget {
  Q_OBJECT

 public:
  // `flags` are the window's flags as the caller wants them (Qt::Window is
  // always added); a frameless window still accepts focus.
  explicit KeyableWindow(Qt::WindowFlags flags = Qt::Window, QWidget* parent = nullptr);

  // Always true, also without a frame: the window can become the key
  // (focused) and main (active) window.
  bool canBecomeKey() const { return true; }
  bool canBecomeMain() const { return true; }

  // Puts `content` into the window as its only child, filling it.
  void setContentView(QWidget* content);
  QWidget* contentView() const { return content_; }

 private:
  QWidget* content_ = nullptr;
};

}  // namespace orvant
