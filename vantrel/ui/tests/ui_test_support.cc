/*
 * Sets up the shared Qt test process. A gtest global environment, registered during static
 * initialisation, points the home, config, data and runtime folders at a temporary folder and
 * fixes the language to US English. It then creates one QApplication before any test runs. The
 * free helpers pump the event loop, compare colours, flatten tool tips and locate the snapshot
 * folder.
 */
#include "vantrel/ui/tests/ui_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QEvent>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant::uitest {

QString shownToolTip(const QString& toolTip) {
  // Plain text comes back unchanged; markup is rendered, so "<b>Save</b>" gives "Save".
  if (!Qt::mightBeRichText(toolTip)) return toolTip;
  QTextDocument document;
  document.setHtml(toolTip);
  return document.toPlainText();
}

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    temporary_ = std::make_unique<test_support::TemporaryFolder>();
    home_ = temporary_->path().string();
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    // The host's language is English unless a test says otherwise.
    unsetenv("KELVO_LANG");
    setenv("LANGUAGE", "en_US", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    // Static because QApplication needs argc and argv to stay valid for its whole lifetime, which
    // outlasts SetUp.
    static int argc = 1;
    static char name[] = "vantrel_ui_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }

  // Only the folder is removed; the QApplication is never deleted.
  void TearDown() override { temporary_.reset(); }

 private:
  std::unique_ptr<test_support::TemporaryFolder> temporary_;
  std::string home_;
  QApplication* app_ = nullptr;  // lives until the process ends
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment());

}  // namespace

void settle() {
  // Repeated so that events and deletions posted by handlers in one round also run.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Alpha is not compared.
bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string snapshotFolder() {
  // Without this variable the folder goes under the current directory.
  const char* binary = std::getenv("ORVANT_BINARY_DIR");
  std::filesystem::path folder = std::filesystem::path(binary ? binary : ".") / "ui_snapshots";
  std::filesystem::create_directories(folder);
  return folder.string();
}

}  // namespace orvant::uitest
