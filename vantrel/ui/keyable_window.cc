#include "vantrel/ui/keyable_window.h"

#include <QVBoxLayout>

namespace orvant {

KeyableWindow::KeyableWindow(Qt::WindowFlags flags, QWidget* parent) : QWidget(parent, flags | Qt::Window) {
  // A frameless window gets no keyboard from some window managers unless it
  // asks for focus itself; this one always accepts it.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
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

}  // namespace orvant
