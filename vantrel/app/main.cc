// vantrel: the calibration application. Runs the controller on the main
// thread of a QApplication until the quit key or the status menu ends it.
#include <exception>
#include <string>

#include <QApplication>
#include <QTimer>

#include "vantrel/app/app_delegate.h"
#include "vantrel/relay/log.h"

int main(int argc, char** argv) {
  try {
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
