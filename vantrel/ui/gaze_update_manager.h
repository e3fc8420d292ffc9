// The application's only contact with the update framework: made only when
// the running executable lies inside the application bundle whose identifier
// is exactly "com.brackwater.Orvant", it starts the updater once, runs a
// user-initiated check on request and answers the updater's questions: only
// the "beta" channel is allowed, and while gaze is in use (`mayUpdate` answers
// false) both a check and an update are refused with the error of domain
// "com.brackwater.Orvant.update", code 1, whose text is "update.busy".
//
// A failed start is logged (through the `log` sink) and retried at the next
// `start()` or `checkForUpdates()`; `checkForUpdates()` answers false then,
// and the controller tells the user.
//
// Thread: main thread only (the delegate answers call `mayUpdate` there).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/bundle/bundle.h"
#include "platform/updater/updater.h"

namespace orvant {

class GazeUpdateManager : public updater::UpdaterDelegate {
 public:
  static constexpr const char* kBundleIdentifier = "com.brackwater.Orvant";
  static constexpr const char* kErrorDomain = "com.brackwater.Orvant.update";
  static constexpr int kBusyErrorCode = 1;
  static const std::set<std::string>& allowedUpdateChannels();  // {"beta"}

  using LogSink = std::function<void(std::string_view line)>;
  // Where the driver comes from; by default the updater's standard dialogs.
  using DriverFactory = std::function<std::unique_ptr<updater::UserDriver>(const Bundle& hostBundle)>;

  // A manager when `executable` lies inside a bundle folder ("NAME.app" in
  // any letter case) whose identifier is exactly "com.brackwater.Orvant";
  // else nothing. `log` receives the start-failure line (by default vantrel's
  // log, which escapes it).
  static std::unique_ptr<GazeUpdateManager> forEnclosingApplication(
      const std::optional<std::filesystem::path>& executable, std::function<bool()> mayUpdate,
      LogSink log = {}, DriverFactory makeDriver = {});

  ~GazeUpdateManager() override;

  // Starts the updater when not yet started; a failure is logged.
  void start();
  // Starts when needed, then brings the application forward and asks the
  // updater for a user-initiated check; nothing more when it could not start.
  // True when the check was asked for; false when the updater could not
  // start (logged), so that the caller can tell the user.
  bool checkForUpdates();

  bool started() const { return started_; }
  // Replaces the callback that answers whether an update may proceed now.
  void setMayUpdate(std::function<bool()> mayUpdate) { mayUpdate_ = std::move(mayUpdate); }
  const Bundle& hostBundle() const { return hostBundle_; }
  updater::Updater* updater() const { return updater_.get(); }

  // The refusal, with the text of "update.busy" in the language now in effect.
  static updater::UpdaterError busyError();

  // Updater delegate answers.
  std::set<std::string> allowedChannels(const updater::Updater& updater) override;
  std::optional<updater::UpdaterError> mayPerformUpdateCheck(const updater::Updater& updater) override;
  std::optional<updater::UpdaterError> shouldProceedWithUpdate(const updater::Updater& updater,
                                                               const updater::UpdateItem& item) override;
  // Logged: "update check failed on the updater's thread: " and the reason.
  void updaterThreadFailed(const updater::Updater& updater, const std::string& reason) override;

 private:
  GazeUpdateManager(Bundle hostBundle, std::function<bool()> mayUpdate, LogSink log, DriverFactory makeDriver);

  Bundle hostBundle_;
  std::function<bool()> mayUpdate_;
  LogSink log_;
  DriverFactory makeDriver_;
  std::unique_ptr<updater::UserDriver> driver_;
  std::unique_ptr<updater::Updater> updater_;
  bool started_ = false;
};

}  // namespace orvant
