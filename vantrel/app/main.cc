// vantrel: the calibration application. Runs the controller on the main
// thread of a QApplication until the quit key or the status menu ends it.
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "platform/system/home_directory.h"
#include "platform/system/process_security.h"
#include "vantrel/app/app_delegate.h"
#include "vantrel/app/display_check.h"
#include "vantrel/log/log.h"

namespace {

// The status of a start whose windows cannot be shown.
constexpr int kNoDisplayStatus = 1;

// Qt's messages while the QApplication is being made. When its platform
// does not start, Qt says so in several lines and then aborts the process;
// vantrel ends it first, with one line that says what to do. The messages
// of a start that works are logged once it has worked.
struct PlatformStart {
  struct Held {
    std::string category;
    std::string message;
  };
  std::mutex mutex;
  bool starting = false;
  std::vector<Held> held;
};

PlatformStart& platformStart() {
  static PlatformStart* const kStart = new PlatformStart();
  return *kStart;
}

std::optional<std::string> environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

[[noreturn]] void endWithoutDisplay(const std::vector<PlatformStart::Held>& held, const std::string& fatalMessage) {
  // Qt's first word about its platform plugins names the cause.
  std::string platformWarning;
  for (const PlatformStart::Held& message : held) {
    if (std::string_view(message.category).starts_with("qt.qpa")) {
      platformWarning = message.message;
      break;
    }
  }
  orvant::logErr(orvant::noDisplayLine(orvant::noDisplayReason(environmentValue, platformWarning, fatalMessage)));
  // Nothing has been started yet that would need an orderly end, and
  // returning would let Qt abort.
  std::_Exit(kNoDisplayStatus);
}

// Qt's warnings may quote outside text (a file's name, a peer's data):
// they go through vantrel's log and its escaping like every other line.
void logQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  PlatformStart& start = platformStart();
  {
    std::unique_lock<std::mutex> lock(start.mutex);
    if (start.starting) {
      if (type == QtFatalMsg) {
        std::vector<PlatformStart::Held> held = std::move(start.held);
        lock.unlock();
        endWithoutDisplay(held, message.toStdString());
      }
      start.held.push_back({context.category != nullptr ? context.category : "", message.toStdString()});
      return;
    }
  }
  orvant::logErr(message.toStdString());
}

void setPlatformStarting(bool starting) {
  std::vector<PlatformStart::Held> held;
  {
    std::lock_guard<std::mutex> lock(platformStart().mutex);
    platformStart().starting = starting;
    if (!starting) held = std::move(platformStart().held);
  }
  for (const PlatformStart::Held& message : held) orvant::logErr(message.message);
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
    setPlatformStarting(true);
    QApplication application(argc, argv);
    setPlatformStarting(false);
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
