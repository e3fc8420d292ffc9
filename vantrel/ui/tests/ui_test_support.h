// Test equipment of the views: one QApplication on the off-screen platform
// for the whole binary, a private settings folder (so the language override
// never touches the user's own), and helpers to find controls and run the
// event loop.
#pragma once

#include <string>

#include <QApplication>
#include <QImage>
#include <QWidget>

namespace orvant::uitest {

// Runs posted events, deferred deletions included.
void settle();

// The child of `root` named `name` of type T, or nullptr.
template <typename T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// Whether two colours are within `tolerance` in each of red, green and blue.
bool near(QColor a, QColor b, int tolerance = 8);

// The text a tool tip shows: Qt's tool tip label takes a text that looks like
// markup as rich text, and shows what that markup comes to.
QString shownToolTip(const QString& toolTip);

// The folder the pictures of the views go to (made when missing).
std::string snapshotFolder();

}  // namespace orvant::uitest
