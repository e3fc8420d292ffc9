// vantrel: the calibration application. Runs the controller on the main
// thread of a QApplication until the quit key or the status menu ends it.
#include <exception>
#include <string>

#include <QApplication>
#include <QTimer>

#include "platform/system/home_directory.h"
#include "platform/system/process_security.h"
#include "vantrel/app/app_delegate.h"
#include "vantrel/log/log.h"

namespace {

// Qt's own warnings may quote outside text (a file's name, a peer's data):
// they go through vantrel's log and its escaping like every other line.
void logQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  orvant::logErr(message.toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(logQtMessage);
  // Before the uploader's token can be near: no core dump of this process.
  (void)orvant::platform::makeProcessNonDumpable();
  try {
    // Calibrations and the accuracy log live in the user's own data folder;
    // without a home there is none, and a shared folder is no substitute.
    (void)orvant::platform::requireUserDataDirectory();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vantrel"));
    QApplication::setQuitOnLastWindowClosed(orvant::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    orvant::AppDelegate delegate(orvant::AppEnvironment::fromProcess(argc, argv));
    // Start-up runs once the event loop has begun, as after launching.
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    application.exec();
    return 0;
  } catch (const std::exception& e) {
    orvant::logErr(std::string("fatal: ") + e.what());
    return 1;
  } catch (...) {
    orvant::logErr("fatal: unknown error");
    return 1;
  }
}
