// The calibration application's controller: it reads the start-up inputs,
// owns the engine client, the calibrated gaze relay, the calibration window,
// the status page, the status item and the 60 Hz tick, and turns keys, menu
// choices and engine samples into calibration and accuracy runs, files, log
// lines, accuracy reports and the uploader.
//
// The decisions live in plain code (`CalibrationRuns`, `renderTexts`,
// `statusFeedValues`, the start-up and record helpers); this class carries
// them out with Qt. Every callback handed to the views, the relay and the
// update manager holds the controller through a QPointer and does nothing
// once it is gone.
//
// Thread: main (GUI) thread only; the relay's provider and demand callbacks
// arrive there through the relay's own hand-over, the uploader's end through
// QProcess's signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QProcess>

#include "vantrel/app/app_options.h"
#include "vantrel/app/app_texts.h"
#include "vantrel/app/calibration_runs.h"
#include "vantrel/app/calibration_startup.h"
#include "vantrel/app/controller_decisions.h"
#include "vantrel/app/window_decisions.h"
#include "vantrel/calibration/calibration_fitter.h"
#include "vantrel/calibration/calibration_profile.h"
#include "vantrel/relay/gaze_relay_server.h"
#include "vantrel/relay/remote_gaze_client.h"
#include "vantrel/relay/served_gaze.h"
#include "vantrel/ui/calibration_view.h"
#include "vantrel/ui/result_card.h"

class QAction;
class QMenu;
class QScreen;
class QSystemTrayIcon;
class QTimer;

namespace orvant {

class GazeAccuracyOutbox;
class GazeUpdateManager;
class KeyableWindow;
class StatusPageController;

// What the process hands the controller; tests replace parts of it.
struct AppEnvironment {
  // The words after the program name.
  std::vector<std::string> arguments;
  // The running executable; nothing when unknown.
  std::optional<std::filesystem::path> executablePath;
  std::filesystem::path workingFolder;
  // Monotonic seconds for runs and refresh intervals; steady clock when empty.
  std::function<double()> clock;
  // The relay's port; 0 lets the system choose (tests).
  std::uint16_t relayPort = GazeRelayServer::kDefaultPort;
  // Whether start-up schedules the 60 Hz timer (tests tick by hand).
  bool startTimer = true;
  // The file the machine's model name is read from.
  std::filesystem::path productNameFile = "/sys/class/dmi/id/product_name";
  // Whether a system tray hosts the status item; nothing asks the desktop.
  std::optional<bool> systemTray;
  // Shows a folder in the desktop's file browser; false when nothing could.
  // Empty: the desktop's handler for folders.
  std::function<bool(const std::filesystem::path& folder)> openFolder;

  // The real process: arguments, executable path and working folder.
  static AppEnvironment fromProcess(int argc, char** argv);
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // Seconds of `AppEnvironment::clock` between two refreshes of the shown
  // status page, two scans of the calibration folder while it is shown, and
  // two renderings of the status line while no window of the run is shown.
  static constexpr double kStatusPageInterval = 0.25;
  static constexpr double kProfileScanInterval = 2.0;
  static constexpr double kHiddenRenderInterval = 0.5;

  explicit AppDelegate(AppEnvironment environment, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The start-up sequence; call once, with the event loop running or about to.
  void applicationDidFinishLaunching();
  // Closing windows never quits the application.
  static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

  void handleKey(CalibrationView::Key key);
  void tick();

  void showWindow();
  void showStatusPage();
  void openCalibrationFolder();
  void refreshProfiles(bool force);
  void updateStatusPage(const std::optional<RemoteGazeClient::Latest>& sample);
  GazeUpdateManager* ensureUpdateManager();
  void applyProfile(const CalibrationProfile& profile);
  void browseForProfile();

  void menuRecalibrate();
  void menuShowWindow();
  void menuOpenCalibrationFolder();
  void menuCheckForUpdates();

  std::optional<ServedGaze> currentServedGaze() const;

  // Ctrl+Q in any window of the application: the quit key.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // State, for the application's own tests.
  const CalibrationRuns& runs() const { return runs_; }
  const GazeDemandController& demand() const { return demand_; }
  CalibrationView* view() const { return view_; }
  KeyableWindow* window() const { return window_; }
  StatusPageController* statusPage() const { return statusPage_.get(); }
  ResultOverlayView* resultOverlay() const { return resultOverlay_; }
  RemoteGazeClient* client() const { return client_.get(); }
  GazeRelayServer* relay() const { return relay_.get(); }
  QMenu* statusMenu() const { return statusMenu_.get(); }
  QAction* statusTextItem() const { return statusTextItem_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  QTimer* timer() const { return timer_; }
  QProcess* accuracyUploadProcess() const { return accuracyUploadProcess_; }
  const std::filesystem::path& calibrationPath() const { return calibrationPath_; }
  const std::filesystem::path& calibrationStorageDirectory() const { return calibrationStorageDirectory_; }
  const std::vector<CalibrationProfile>& profiles() const { return profiles_; }
  const std::vector<std::filesystem::path>& pinnedProfiles() const { return pinnedProfiles_; }
  double physicalWidth() const { return physicalWidth_; }
  double physicalHeight() const { return physicalHeight_; }
  const std::string& appVersion() const { return appVersion_; }
  const std::optional<std::string>& licenseTag() const { return licenseTag_; }
  const std::string& statusTitle() const { return statusTitle_; }
  // Ticks that found the timer running (also inside menus and modal dialogs).
  std::uint64_t tickCount() const { return tickCount_; }

 private:
  // The start-up sequence, step by step.
  Args readOptions();
  CalibrationPlan planCalibrationFiles(const Args& args);
  void loadStartupCalibration(const CalibrationPlan& plan, bool pinnedCalibration);
  ScreenRect measureScreen(DisplaySelection display);
  void buildCalibrationWindow(const ScreenRect& screen, bool windowed);
  void readAccountAndVersion();
  void buildStatusPage();
  void startEngineClientAndRelay();
  void scheduleUpdateManagerStart();
  void startTick();
  std::optional<std::filesystem::path> executableFolder() const;

  // The status page's calibrate and accuracy buttons.
  void startRunFromStatusPage(CalibrationView::Key key);
  // The measured map as a new calibration file; none when it was not saved.
  std::optional<std::filesystem::path> saveMeasuredCalibration();

  double now() const;
  void setupStatusItem();
  void setStatusTitle(const std::string& title);
  void render(double now, const std::optional<GazePoint>& usable, const RemoteGazeClient::Latest& latest);
  void syncSessionDemand();
  void onDemandChange(std::uint64_t clientId, bool wantsGaze);
  void finishCalibration(const std::vector<GazeCalibrationSample>& samples);
  void finishAccuracy(const GazeCalibrationSession& run);
  void appendAccuracyLog(const GazeAccuracyResult& result);
  void enqueueAccuracyReport(const GazeAccuracyResult& result);
  void triggerAccuracyUploader();
  void presentResultOverlay(const GazeAccuracyResult& result);
  void removeResultOverlay();
  void presentCalibrationSaveError();
  void presentProfileError(const std::filesystem::path& url);
  void hideStatusPage();
  void applyHideEffects(const HideEffects& effects);
  void presentOpenFolderError();
  void presentUpdatesUnavailable();
  // Shown without waiting: a sheet on the status window when it is visible.
  void presentNotice(const char* titleKey, const QString& body);
  bool statusWindowVisible() const;
  // On screen and not minimised: runs exist only then.
  bool calibrationWindowVisible() const;
  QScreen* cameraScreen(DisplaySelection selection) const;
  std::optional<std::string> engineModelId() const;
  // "127.0.0.1:" and the port the relay listens on (the asked-for one until
  // it listens).
  std::string relayAddress() const;

  AppEnvironment environment_;
  LinearCalibrationFitter fitter_;

  KeyableWindow* window_ = nullptr;  // owned: deleted in the destructor
  CalibrationView* view_ = nullptr;  // child of window_
  std::unique_ptr<RemoteGazeClient> client_;
  std::unique_ptr<GazeRelayServer> relay_;
  QTimer* timer_ = nullptr;  // child of this
  QSystemTrayIcon* statusItem_ = nullptr;  // child of this
  std::unique_ptr<QMenu> statusMenu_;
  QAction* statusTextItem_ = nullptr;  // owned by statusMenu_
  std::unique_ptr<GazeUpdateManager> updateManager_;
  double lastHiddenStatusUpdate_ = 0;
  std::unique_ptr<StatusPageController> statusPage_;
  QPointer<ResultOverlayView> resultOverlay_;
  double lastStatusPageUpdate_ = 0;
  double lastProfileScan_ = -100;
  std::vector<CalibrationProfile> profiles_;
  std::vector<std::filesystem::path> pinnedProfiles_;
  std::optional<std::string> licenseTag_;
  std::string appVersion_ = "0.3.0";
  std::optional<std::string> runtimeEngine_;
  std::optional<std::string> runtimeReleaseId_;
  std::optional<std::string> runtimeModelId_;
  std::unique_ptr<GazeAccuracyOutbox> accuracyOutbox_;
  std::optional<std::filesystem::path> accuracyUploaderURL_;
  std::optional<std::string> accuracyServiceURL_;
  bool accuracyAllowInsecureService_ = false;
  QPointer<QProcess> accuracyUploadProcess_;
  double physicalWidth_ = 3840;
  double physicalHeight_ = 2160;
  std::filesystem::path calibrationPath_;
  std::filesystem::path calibrationBaseDir_;
  std::filesystem::path calibrationStorageDirectory_;
  std::optional<std::string> profileName_;
  CalibrationRuns runs_{fitter_};
  GazeDemandController demand_;

  std::string deviceClass_;
  std::string statusTitle_ = "👁 Gaze";
  std::string lastMenuLine_;
  bool trayAvailable_ = false;
  // Which calibration is in force: the map read from `calibrationPath_`
  // (which stays in force when that file goes), a fit that no file holds
  // yet, or none (nothing read at start-up, or a reset).
  CalibrationInForceValue calibrationInForce_ = CalibrationInForceValue::none;
  bool launched_ = false;
  std::uint64_t tickCount_ = 0;
};

}  // namespace orvant
