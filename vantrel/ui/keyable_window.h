// The window class of the calibration surface and of the status page: a
// top-level widget that takes keyboard focus and key events also when it is
// frameless (borderless full-screen), where a window manager might otherwise
// not give it the keyboard.
//
// A close that the user asks for (the close button, the window manager's
// close, Alt+F4) can be handed to the owner instead of closing the window;
// the closes of the application's quit always close it.
//
// Thread: main thread only.
#pragma once

#include <functional>

#include <QWidget>

class QKeyEvent;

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

  // When set, a close outside the application's quit is refused and this is
  // called instead: what leaving the window does is the owner's business.
  std::function<void()> onCloseRequest;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* content_ = nullptr;
};

// True while the application handles a quit (it closes every window then).
bool applicationIsQuitting();

// Ctrl+Q, pressed (not repeated): the application's quit from any of its
// windows.
bool isQuitShortcut(const QKeyEvent& event);

}  // namespace orvant
