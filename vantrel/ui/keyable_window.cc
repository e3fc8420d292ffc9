#include "vantrel/ui/keyable_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace orvant {
namespace {

// Watches the application for its quit. The application closes its windows
// while it handles the quit event; those closes are the quit's, not the
// user's. Once the event has been handled (quit, or refused by a window), a
// close is the user's again.
class QuitWatcher : public QObject {
 public:
  static QuitWatcher& shared() {
    static QuitWatcher* const kWatcher = new QuitWatcher();
    kWatcher->watch();
    return *kWatcher;
  }

  bool quitting() const { return quitting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
      quitting_ = true;
      QTimer::singleShot(0, this, [this] { quitting_ = false; });
    }
    return false;
  }

 private:
  void watch() {
    // A test process may make more than one application in turn.
    QCoreApplication* application = QCoreApplication::instance();
    if (application == watched_) return;
    watched_ = application;
    quitting_ = false;
    if (application != nullptr) application->installEventFilter(this);
  }

  QPointer<QCoreApplication> watched_;
  bool quitting_ = false;
};

}  // namespace

bool applicationIsQuitting() { return QuitWatcher::shared().quitting(); }

bool isQuitShortcut(const QKeyEvent& event) {
  if (event.type() != QEvent::KeyPress || event.isAutoRepeat() || event.key() != Qt::Key_Q) return false;
  return (event.modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

KeyableWindow::KeyableWindow(Qt::WindowFlags flags, QWidget* parent) : QWidget(parent, flags | Qt::Window) {
  // A frameless window gets no keyboard from some window managers unless it
  // asks for focus itself; this one always accepts it.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Watching starts before the first quit can come.
  QuitWatcher::shared();
}

void KeyableWindow::setContentView(QWidget* content) {
  if (content_ == content) return;
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) {
    layout()->addWidget(content_);
    setFocusProxy(content_);
  }
}

void KeyableWindow::closeEvent(QCloseEvent* event) {
  if (!onCloseRequest || applicationIsQuitting()) {
    QWidget::closeEvent(event);
    return;
  }
  event->ignore();
  onCloseRequest();
}

}  // namespace orvant
