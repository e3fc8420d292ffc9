/*
 * Makes the update manager only for the expected host bundle, creates the driver and the updater
 * on the first `start()`, and answers the updater's delegate questions. The driver and updater are
 * made once and kept after a failed start, so a retry calls `start` again on the same updater
 * object. `started_` records a successful start and is the only gate for `checkForUpdates`. Both
 * the check and the update questions call `mayUpdate_` each time they are asked, and an empty
 * callback counts as a refusal.
 */
#include "vantrel/ui/gaze_update_manager.h"

#include "vantrel/log/log.h"
#include "vantrel/ui/localization.h"

namespace orvant {

const std::set<std::string>& GazeUpdateManager::allowedUpdateChannels() {
  // A function-local static, built on the first call; every caller gets the same set by reference.
  static const std::set<std::string> kChannels = {"beta"};
  return kChannels;
}

std::unique_ptr<GazeUpdateManager> GazeUpdateManager::forEnclosingApplication(
    const std::optional<std::filesystem::path>& executable, std::function<bool()> mayUpdate, LogSink log,
    DriverFactory makeDriver) {
  if (!executable) return nullptr;
  std::optional<Bundle> bundle = Bundle::enclosing(*executable);
  // The identifier is compared as an optional, so a bundle that has no identifier (nullopt) never
  // matches and gives no manager.
  if (!bundle || bundle->identifier() != std::optional<std::string>(kBundleIdentifier)) return nullptr;
  // The constructor is private, so `std::make_unique` cannot reach it; `new` is called from inside
  // the class instead.
  return std::unique_ptr<GazeUpdateManager>(
      new GazeUpdateManager(std::move(*bundle), std::move(mayUpdate), std::move(log), std::move(makeDriver)));
}

GazeUpdateManager::GazeUpdateManager(Bundle hostBundle, std::function<bool()> mayUpdate, LogSink log,
                                     DriverFactory makeDriver)
    : hostBundle_(std::move(hostBundle)),
      mayUpdate_(std::move(mayUpdate)),
      log_(log ? std::move(log) : LogSink([](std::string_view line) { logErr(line); })),
      makeDriver_(makeDriver ? std::move(makeDriver) : DriverFactory(updater::makeStandardUserDriver)) {}

GazeUpdateManager::~GazeUpdateManager() {
  // The updater refers to the driver and to this delegate; it goes first.
  updater_.reset();
  driver_.reset();
}

void GazeUpdateManager::start() {
  // After one successful start, further calls do nothing.
  if (started_) return;
  if (!updater_) {
    // The driver is made before the updater because the updater is given a reference to
    // `*driver_`.
    driver_ = makeDriver_(hostBundle_);
    updater_ = std::make_unique<updater::Updater>(hostBundle_, hostBundle_, *driver_, *this);
  }
  updater::UpdaterError error;
  if (updater_->start(&error)) {
    started_ = true;
  } else {
    // `error` is filled by `start` only on failure; its description goes to the sink, and
    // `started_` stays false so the next call tries again.
    log_("could not start the updater: " + error.description);
  }
}

bool GazeUpdateManager::checkForUpdates() {
  start();
  if (!started_) return false;  // logged by start()
  updater_->checkForUpdates();
  return true;
}

updater::UpdaterError GazeUpdateManager::busyError() {
  // The text is looked up on every call, so it follows the language in effect at the moment of the
  // refusal.
  return {kErrorDomain, kBusyErrorCode, Localization::shared().string("update.busy")};
}

std::set<std::string> GazeUpdateManager::allowedChannels(const updater::Updater&) { return allowedUpdateChannels(); }

std::optional<updater::UpdaterError> GazeUpdateManager::mayPerformUpdateCheck(const updater::Updater&) {
  // An empty callback, or one that answers false, refuses the check; `shouldProceedWithUpdate`
  // applies the same rule.
  if (mayUpdate_ && mayUpdate_()) return std::nullopt;
  return busyError();
}

std::optional<updater::UpdaterError> GazeUpdateManager::shouldProceedWithUpdate(const updater::Updater&,
                                                                               const updater::UpdateItem&) {
  if (mayUpdate_ && mayUpdate_()) return std::nullopt;
  return busyError();
}

void GazeUpdateManager::updaterThreadFailed(const updater::Updater&, const std::string& reason) {
  log_("update check failed on the updater's thread: " + reason);
}

}  // namespace orvant
