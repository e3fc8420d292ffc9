/*
 * Runs the gaze application. A one-time launch sequence reads options, plans and loads the
 * start-up calibration, measures the chosen screen, builds the calibration window and status page,
 * and starts the remote gaze client, the local relay, the tray item, the update manager and a
 * repeating tick. Each tick reads the client's latest sample, feeds the calibration and accuracy
 * runs, finishes completed runs, syncs streaming demand and refreshes the status page and window
 * texts. The fitted map in runs_, calibrationPath_ and calibrationInForce_ are shared by the keys,
 * the tick, profile switching and saving. Callbacks hold a QPointer to this object, so any that
 * fire after it is destroyed do nothing.
 */
#include "vantrel/app/app_delegate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "accuracy/gaze_accuracy_outbox.h"
#include "platform/bundle/bundle.h"
#include "vantrel/app/accuracy_records.h"
#include "vantrel/app/app_info.h"
#include "vantrel/app/calibration_startup.h"
#include "vantrel/app/controller_decisions.h"
#include "vantrel/app/screen_choice.h"
#include "vantrel/calibration/gaze_calibration_store.h"
#include "vantrel/log/log.h"
#include "vantrel/ui/gaze_update_manager.h"
#include "vantrel/ui/keyable_window.h"
#include "vantrel/ui/localization.h"
#include "vantrel/ui/result_card.h"
#include "vantrel/ui/status_page.h"

namespace orvant {

namespace fs = std::filesystem;

namespace {

// The start-up and accuracy summary lines go out without the "[gaze] "
// prefix, through the same escaping writer as every other line: they carry
// file names that an imported file chooses.
void writeStandardError(std::string text) {
  // Only one trailing newline is dropped; newlines inside the text reach logUnprefixed unchanged.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  logUnprefixed(text);
}

std::optional<std::string> environmentValue(const char* name) {
  // An unset variable gives nullopt; a variable that is set but empty gives an empty string.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// When the client has no raw point, raw stays empty, so usableSample sees that the reading has no
// point.
EngineSample engineSample(const RemoteGazeClient::Latest& latest) {
  EngineSample sample;
  if (latest.raw) sample.raw = GazePoint{latest.raw->x, latest.raw->y};
  sample.status = latest.status;
  sample.ageSec = latest.ageSec;
  sample.seq = latest.seq;
  return sample;
}

RunKey runKey(CalibrationView::Key key) {
  // Each view key maps to the run key of the same name; a value outside the listed cases ends at
  // trigger after the switch.
  switch (key) {
    case CalibrationView::Key::escape:
      return RunKey::escape;
    case CalibrationView::Key::quit:
      return RunKey::quit;
    case CalibrationView::Key::calibrate:
      return RunKey::calibrate;
    case CalibrationView::Key::accuracy:
      return RunKey::accuracy;
    case CalibrationView::Key::reset:
      return RunKey::reset;
    case CalibrationView::Key::trigger:
      return RunKey::trigger;
  }
  return RunKey::trigger;
}

CalibrationView::Mode viewMode(ViewMode mode) {
  // The idle mode and any unlisted value both end at the idle view mode after the switch.
  switch (mode) {
    case ViewMode::calibrating:
      return CalibrationView::Mode::calibrating;
    case ViewMode::accuracy:
      return CalibrationView::Mode::accuracy;
    case ViewMode::idle:
      break;
  }
  return CalibrationView::Mode::idle;
}

StatusPageController::EngineState engineState(EngineStateValue value) {
  // An unlisted value reads as connecting, not offline.
  switch (value) {
    case EngineStateValue::offline:
      return StatusPageController::EngineState::offline;
    case EngineStateValue::connecting:
      return StatusPageController::EngineState::connecting;
    case EngineStateValue::standby:
      return StatusPageController::EngineState::standby;
    case EngineStateValue::ready:
      return StatusPageController::EngineState::ready;
  }
  return StatusPageController::EngineState::connecting;
}

CalibrationInForce calibrationInForce(CalibrationInForceValue value) {
  // An unlisted value reads as no calibration in force.
  switch (value) {
    case CalibrationInForceValue::none:
      return CalibrationInForce::none;
    case CalibrationInForceValue::unsaved:
      return CalibrationInForce::unsaved;
    case CalibrationInForceValue::file:
      return CalibrationInForce::file;
  }
  return CalibrationInForce::none;
}

// An empty point stays empty, so the view fields assigned from it are cleared rather than left
// holding an old point.
std::optional<QPointF> qpoint(const std::optional<GazePoint>& point) {
  if (!point) return std::nullopt;
  return QPointF(point->x, point->y);
}

// The status item's icon: the title drawn as text, since a tray shows an
// icon where the menu bar shows a title.
QIcon titleIcon(const std::string& title) {
  // The title is drawn in white 30-pixel text on a transparent 64-by-64 square; text wider than
  // the square is cut off at its edges.
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QFont font = painter.font();
  font.setPixelSize(30);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QString::fromStdString(title));
  // The painter is ended before the pixmap is copied into the icon, so the drawing in it is
  // complete.
  painter.end();
  return QIcon(pixmap);
}

// An alert whose texts are shown as plain text: file names and paths in them
// come from outside and are never markup.
QMessageBox* makeAlert(const QString& title, const QString& body, QWidget* parent) {
  // The title serves as both the window title and the main text. Because no standard buttons are
  // given, the localized OK is the only button. The caller owns the returned box.
  auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(body);
  alert->addButton(localized("alert.ok"), QMessageBox::AcceptRole);
  // setTextFormat covers only the main text; this loop also switches every other label the box has
  // made, including the informative text, to plain text.
  for (QLabel* label : alert->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  return alert;
}

// Uploaders still running when their controller goes. They are left to
// finish: killing one between the service accepting a report and the report
// leaving the outbox would upload that report twice. Each deletes itself once
// it has ended while an event loop still runs; one still running at exit is
// neither killed nor waited for, and stays reachable here.
void leaveRunning(QProcess* process) {
  // Allocated once and never freed, so the list is still alive during exit.
  static auto* const kLeftRunning = new std::vector<QPointer<QProcess>>();
  // Entries whose processes have already deleted themselves are pruned, but only when another
  // process is added.
  std::erase_if(*kLeftRunning, [](const QPointer<QProcess>& p) { return p.isNull(); });
  // Using the process itself as the context keeps this connection alive after the controller is
  // gone.
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  kLeftRunning->push_back(process);
}

}  // namespace

AppEnvironment AppEnvironment::fromProcess(int argc, char** argv) {
  AppEnvironment environment;
  // Index 0, the program name, is skipped.
  for (int i = 1; i < argc; ++i) environment.arguments.emplace_back(argv[i]);
  environment.executablePath = currentExecutablePath();
  std::error_code ec;
  // On failure current_path returns an empty path and ec is not checked further.
  environment.workingFolder = fs::current_path(ec);
  return environment;
}

AppDelegate::AppDelegate(AppEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  // All three paths start at the store directory. planCalibrationFiles and loadStartupCalibration
  // replace them during launch.
  const fs::path& store = GazeCalibrationStore::directory();
  calibrationPath_ = store / GazeCalibrationStore::kDefaultCalibrationFileName;
  calibrationBaseDir_ = store;
  calibrationStorageDirectory_ = store;
}

AppDelegate::~AppDelegate() {
  // Stopping the timer first means no tick can run against members that are being torn down.
  if (timer_) timer_->stop();
  // The relay's callbacks reach this object; stop it first.
  relay_.reset();
  if (client_) client_->stop();
  client_.reset();
  if (accuracyUploadProcess_) {
    // An uploader still running finishes on its own; only its end was ever
    // observed, and nobody is left to observe it.
    QProcess* process = accuracyUploadProcess_;
    accuracyUploadProcess_ = nullptr;
    // Removes this object's finished handler, so a later end cannot touch the destroyed
    // controller.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
      delete process;
    } else {
      leaveRunning(process);
    }
  }
  // The tray icon refers to the menu; both go before the menu's owner.
  delete statusItem_;
  statusItem_ = nullptr;
  // The card is a child of the view; deleting it explicitly first also handles the case where the
  // QPointer is already null, since deleting null does nothing. window_ has no parent and is
  // deleted by hand.
  delete resultOverlay_.data();
  delete window_;
}

double AppDelegate::now() const {
  // An injected clock takes precedence. Otherwise the result is steady-clock seconds as a double,
  // which is monotonic and meaningful only as differences between readings.
  if (environment_.clock) return environment_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> AppDelegate::engineModelId() const {
  // Empty until planCalibrationFiles has created the client.
  return client_ ? client_->modelId() : std::nullopt;
}

void AppDelegate::applicationDidFinishLaunching() {
  // A second call does nothing.
  if (launched_) return;
  launched_ = true;
  // Order matters. Options come before the plan. The plan creates client_, which buildStatusPage's
  // first update needs, because updateStatusPage returns early without a client. measureScreen
  // sets the physical size used by the start-up line. The status page exists before
  // setupStatusItem gives it a hint.
  const Args args = readOptions();
  const CalibrationPlan plan = planCalibrationFiles(args);
  loadStartupCalibration(plan, args.pinnedCalibration);
  const ScreenRect screen = measureScreen(args.display);
  buildCalibrationWindow(screen, args.windowed);
  readAccountAndVersion();
  buildStatusPage();
  startEngineClientAndRelay();
  setupStatusItem();
  scheduleUpdateManagerStart();
  startTick();
  qApp->installEventFilter(this);
  // Reports calibrationPath_ as left after the start-up fallback, not the first path tried.
  writeStandardError(
      startupLine(plan.engine.host, plan.engine.port, calibrationPath_, physicalWidth_, physicalHeight_));
}

std::optional<fs::path> AppDelegate::executableFolder() const {
  // Empty when the executable's path is unknown.
  if (!environment_.executablePath) return std::nullopt;
  return environment_.executablePath->parent_path();
}

Args AppDelegate::readOptions() {
  // Parse problems are only logged; parseArgs still returns the arguments it could read.
  Args args = parseArgs(environment_.arguments, [](const std::string& line) { logErr(line); });
  runtimeEngine_ = args.engine;
  runtimeReleaseId_ = args.releaseId;
  runtimeModelId_ = args.modelId;
  // A leading tilde is expanded. Without the option, the uploader path stays unset and
  // triggerAccuracyUploader never starts a process.
  if (args.accuracyUploader) accuracyUploaderURL_ = fs::path(expandTilde(*args.accuracyUploader));
  accuracyServiceURL_ = args.accuracyServiceURL;
  accuracyAllowInsecureService_ = args.accuracyAllowInsecureService;
  // The outbox exists only when its folder was given; without it no accuracy report is queued.
  if (args.accuracyOutbox) {
    accuracyOutbox_ = std::make_unique<GazeAccuracyOutbox>(fs::path(expandTilde(*args.accuracyOutbox)));
  }
  return args;
}

CalibrationPlan AppDelegate::planCalibrationFiles(const Args& args) {
  const LogSink log = [](const std::string& line) { logErr(line); };
  // The config may be absent; the plan is then built from the arguments and the store directory
  // alone.
  std::optional<LoadedConfig> config = loadConfig(args.configPath, executableFolder(), environment_.workingFolder, log);
  CalibrationPlan plan = planCalibration(args, config, GazeCalibrationStore::directory());
  // Made here, with the address found; started once everything is wired.
  client_ = std::make_unique<RemoteGazeClient>(plan.engine.host, plan.engine.port);
  profileName_ = plan.profileName;
  calibrationBaseDir_ = plan.baseDir;
  calibrationStorageDirectory_ = plan.storageDirectory;
  return plan;
}

void AppDelegate::loadStartupCalibration(const CalibrationPlan& plan, bool pinnedCalibration) {
  const LogSink log = [](const std::string& line) { logErr(line); };
  StartupCalibration startup = importAndLoadCalibration(plan, GazeCalibrationStore::directory(), log);
  // The imported path and map are set before the forced scan so the scan pins that path.
  calibrationPath_ = startup.calibrationPath;
  runs_.fitted = startup.fitted;
  refreshProfiles(/*force=*/true);
  // The fallback may replace the path and map using the fresh profile list, so both are read back
  // again afterwards.
  applyStartupFallback(pinnedCalibration, profiles_, startup, log);
  calibrationPath_ = startup.calibrationPath;
  runs_.fitted = startup.fitted;
  // A file's map is in force only when one was read; the path alone is
  // only where the start-up looked.
  calibrationInForce_ = startup.fromFile ? CalibrationInForceValue::file : CalibrationInForceValue::none;
}

ScreenRect AppDelegate::measureScreen(DisplaySelection display) {
  // Falls back to kFallbackScreen when no screen is found. In that case the physical size keeps
  // its earlier values.
  QScreen* screen = cameraScreen(display);
  ScreenRect frame = kFallbackScreen;
  if (screen != nullptr) {
    const QRect geometry = screen->geometry();
    frame = {geometry.x(), geometry.y(), geometry.width(), geometry.height()};
    // Physical size is logical geometry times the device pixel ratio. For example, 1440 by 900 at
    // ratio 2 gives 2880 by 1800.
    physicalWidth_ = geometry.width() * screen->devicePixelRatio();
    physicalHeight_ = geometry.height() * screen->devicePixelRatio();
  }
  // A missing screen is logged as external.
  const bool builtIn = screen != nullptr && isBuiltInOutputName(screen->name().toStdString());
  logErr("display requested=" + std::string(displaySelectionText(display)) +
         ", selected=" + (builtIn ? "built-in" : "external"));
  return frame;
}

void AppDelegate::buildCalibrationWindow(const ScreenRect& screen, bool windowed) {
  // calibrationWindowFrame decides both the frame and whether the window has a border.
  const CalibrationWindowFrame placement = calibrationWindowFrame(screen, windowed);
  Qt::WindowFlags flags = Qt::Window;
  if (placement.borderless) {
    // Borderless over the whole screen, above other windows.
    flags |= Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
  } else {
    flags |= Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
  }
  const QRect frame(placement.frame.x, placement.frame.y, placement.frame.width, placement.frame.height);
  window_ = new KeyableWindow(flags);
  // An opaque black background with auto-fill means nothing shows through before the view paints.
  window_->setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, Qt::black);
  window_->setPalette(palette);
  window_->setAutoFillBackground(true);
  view_ = new CalibrationView();
  // The view is sized to the frame before the window takes that geometry.
  view_->resize(frame.size());
  window_->setContentView(view_);
  window_->setGeometry(frame);
  QPointer<AppDelegate> self(this);
  view_->keyHandler = [self](CalibrationView::Key key) {
    if (self) self->handleKey(key);
  };
  // Its close button, the window manager's close and Alt+F4 leave the
  // window as Esc does.
  window_->onCloseRequest = [self] {
    if (self) self->handleKey(CalibrationView::Key::escape);
  };
}

void AppDelegate::readAccountAndVersion() {
  std::optional<nlohmann::json> buildInfo = readBuildInfo(executableFolder());
  // The tag is built from two environment values and the build info; either value may be absent.
  licenseTag_ = maskedLicenseTag(environmentValue("KELVO_ACCOUNT_EMAIL"), buildInfo,
                                 environmentValue("KELVO_ACCOUNT_TOKEN"));
  const VersionKeySources keys = versionKeySources(environment_.executablePath);
  appVersion_ = bundleVersion(buildInfo, keys.mainBundle, keys.infoPlistFile);
  deviceClass_ = deviceClass(environment_.productNameFile);
}

void AppDelegate::buildStatusPage() {
  // Every callback goes through the QPointer, so a page that outlives this object calls nothing.
  statusPage_ = std::make_unique<StatusPageController>();
  QPointer<AppDelegate> self(this);
  statusPage_->onCalibrate = [self] {
    if (self) self->startRunFromStatusPage(CalibrationView::Key::calibrate);
  };
  statusPage_->onAccuracy = [self] {
    if (self) self->startRunFromStatusPage(CalibrationView::Key::accuracy);
  };
  statusPage_->onHide = [self] {
    if (self) self->hideStatusPage();
  };
  statusPage_->onSelectProfile = [self](const CalibrationProfile& profile) {
    if (self) self->applyProfile(profile);
  };
  statusPage_->onBrowseForProfile = [self] {
    if (self) self->browseForProfile();
  };
  statusPage_->onOpenCalibrationFolder = [self] {
    if (self) self->openCalibrationFolder();
  };
  statusPage_->onCheckForUpdates = [self] {
    if (self) self->menuCheckForUpdates();
  };
  // The first fill reads the client's own latest status because no sample is passed in.
  updateStatusPage(std::nullopt);
  statusPage_->show();
}

void AppDelegate::startRunFromStatusPage(CalibrationView::Key key) {
  // Applies the same hide rules the tray's Recalibrate uses before showing the window and starting
  // the run the key names.
  applyHideEffects(hideEffects(HideRequest::calibrationWindowShown, trayAvailable_, relayAddress()));
  showWindow();
  handleKey(key);
}

void AppDelegate::startEngineClientAndRelay() {
  // The client is started before the relay exists, so the relay's first request for gaze finds a
  // running client.
  client_->start();
  QPointer<AppDelegate> self(this);
  relay_ = std::make_unique<GazeRelayServer>(
      environment_.relayPort,
      [self]() -> std::optional<ServedGaze> {
        if (!self) return std::nullopt;
        return self->currentServedGaze();
      },
      [self](std::uint64_t clientId, bool wantsGaze) {
        if (self) self->onDemandChange(clientId, wantsGaze);
      });
  relay_->start();
}

void AppDelegate::scheduleUpdateManagerStart() {
  // After the start-up sequence has returned.
  QPointer<AppDelegate> self(this);
  // A zero-delay shot runs only once the event loop handles it. ensureUpdateManager may return
  // null, and then nothing starts.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    if (GazeUpdateManager* manager = self->ensureUpdateManager()) manager->start();
  });
}

void AppDelegate::startTick() {
  // Qt timers keep firing inside menus and modal dialogs because those run
  // nested event loops of the same thread.
  timer_ = new QTimer(this);
  // Precise timing, firing about every 16 ms. The timer is a child of this object.
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(std::chrono::milliseconds(16));
  connect(timer_, &QTimer::timeout, this, [this] { tick(); });
  // Without startTimer the timer is created but left stopped, so tick runs only when called
  // directly.
  if (environment_.startTimer) timer_->start();
}

QScreen* AppDelegate::cameraScreen(DisplaySelection selection) const {
  const QList<QScreen*> screens = QGuiApplication::screens();
  // The screen of the focused window takes the place of the primary screen as the main one. With
  // no screens at all, main may be null.
  QScreen* main = QGuiApplication::primaryScreen();
  if (QWindow* focus = QGuiApplication::focusWindow(); focus != nullptr && focus->screen() != nullptr) {
    main = focus->screen();
  }
  std::vector<ScreenDescription> descriptions;
  for (QScreen* screen : screens) descriptions.push_back({screen->name().toStdString(), screen == main});
  std::optional<size_t> index = chooseScreen(descriptions, selection);
  // When chooseScreen finds no match, the main screen is used.
  if (!index) return main;
  return screens[static_cast<int>(*index)];
}

// ---------------------------------------------------------------------------
// Keys and the tick

void AppDelegate::handleKey(CalibrationView::Key key) {
  // One clock reading is shared by the run logic for this key.
  const double t = now();
  KeyEffects effects = runs_.handleKey(runKey(key), t);
  // Effects are applied in a fixed order: card removal, clearing points, resetting the in-force
  // state, hiding, then quitting.
  if (effects.removeResultCard) removeResultOverlay();
  if (effects.clearViewPoints && view_) {
    view_->target.reset();
    view_->gazePoint.reset();
    view_->rawGaze.reset();
  }
  // A reset map is no calibration at all, whatever file was in force.
  if (key == CalibrationView::Key::reset) calibrationInForce_ = CalibrationInForceValue::none;
  if (effects.hideWindow) applyHideEffects(hideEffects(HideRequest::calibrationWindow, trayAvailable_, relayAddress()));
  if (effects.quit) {
    logErr("quitting.");
    // The client and timer are stopped before quit is requested. quit only takes effect once
    // control returns to the event loop, so the demand sync below still runs.
    if (client_) client_->stop();
    if (timer_) timer_->stop();
    QCoreApplication::quit();
  }
  // A key may have started or ended a session, which changes the demand for streaming.
  syncSessionDemand();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // Installed on the application, so the quit shortcut is caught before any widget sees it;
  // returning true consumes the event.
  if (event->type() == QEvent::KeyPress && isQuitShortcut(*static_cast<QKeyEvent*>(event))) {
    handleKey(CalibrationView::Key::quit);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::tick() {
  // Does nothing before launch or without a client. tickCount_ counts only ticks that pass this
  // check.
  if (!launched_ || !client_) return;
  ++tickCount_;
  // An exception is logged and skips the remaining steps of this tick only; the next tick runs
  // normally.
  try {
    // 1. Time and sample.
    const double t = now();
    const RemoteGazeClient::Latest latest = client_->latest();
    const std::optional<GazePoint> usable = usableSample(engineSample(latest));

    // 2-3. Runs.
    CalibrationRuns::TickEvents events = runs_.collect(t, usable, calibrationWindowVisible());
    if (events.fittedSamples) {
      // A new map is in force; it becomes a file only when measured and saved.
      calibrationInForce_ = CalibrationInForceValue::unsaved;
      finishCalibration(*events.fittedSamples);
    }
    if (events.finishedAccuracy) finishAccuracy(*events.finishedAccuracy);

    // 4. Demand.
    syncSessionDemand();

    // 5. Status page.
    if (statusWindowVisible() && t - lastStatusPageUpdate_ >= kStatusPageInterval) {
      lastStatusPageUpdate_ = t;
      if (t - lastProfileScan_ >= kProfileScanInterval) refreshProfiles(/*force=*/false);
      updateStatusPage(latest);
    }

    // 6. Window and menu texts.
    if (calibrationWindowVisible()) {
      render(t, usable, latest);
    } else if (t - lastHiddenStatusUpdate_ >= kHiddenRenderInterval) {
      lastHiddenStatusUpdate_ = t;
      render(t, usable, latest);
    }
  } catch (const std::exception& e) {
    logErr(std::string("tick failed: ") + e.what());
  }
}

void AppDelegate::render(double t, const std::optional<GazePoint>& usable, const RemoteGazeClient::Latest& latest) {
  RemoteGazeClient::Diagnostics diagnostics = client_->diagnostics();
  RenderInput in;
  in.now = t;
  in.usable = usable;
  in.latestStatus = latest.status;
  in.latestAge = latest.ageSec;
  in.engineModelId = engineModelId();
  in.fps = diagnostics.fps;
  in.device = diagnostics.device;
  in.profileName = profileName_;
  // The pointers into runs_ are valid only for the renderTexts call below.
  in.accuracyResult = &runs_.accuracyResult;
  in.calibrationPath = calibrationPath_;
  in.physicalWidth = physicalWidth_;
  in.physicalHeight = physicalHeight_;
  in.calibrationSession = &runs_.calibrationSession;
  in.accuracySession = &runs_.accuracySession;
  in.fitted = runs_.fitted;
  RenderOutput out = renderTexts(in);

  setStatusTitle(out.menuBarTitle);
  // The action's text is set only when the line changes.
  if (statusTextItem_ && out.menuLine != lastMenuLine_) {
    lastMenuLine_ = out.menuLine;
    // The line carries the engine's model id: an "&" in it is a character,
    // not a menu mnemonic.
    statusTextItem_->setText(QString::fromStdString(out.menuLine).replace(QLatin1Char('&'), QStringLiteral("&&")));
  }
  // Menu texts update even while hidden; the view's fields change only while it shows.
  if (!calibrationWindowVisible() || !view_) return;
  view_->gazePoint = qpoint(out.gazePoint);
  // Unlike the gaze point and target, the raw point is overwritten only when present, so an empty
  // one leaves the previous raw point in the view.
  if (out.rawGaze) view_->rawGaze = qpoint(out.rawGaze);
  view_->mode = viewMode(out.mode);
  view_->target = qpoint(out.target);
  view_->modeLine = out.modeLine;
  view_->statusLines = out.statusLines;
  view_->update();
}

void AppDelegate::setStatusTitle(const std::string& title) {
  // Only a changed title redraws the icon.
  if (title == statusTitle_) return;
  statusTitle_ = title;
  if (statusItem_) {
    statusItem_->setToolTip(QString::fromStdString(title));
    statusItem_->setIcon(titleIcon(title));
  }
}

std::optional<ServedGaze> AppDelegate::currentServedGaze() const {
  if (!client_) return std::nullopt;
  // Called from the relay's callback; it combines the client's latest reading with the map fitted
  // now.
  return orvant::currentServedGaze(client_->latest(), runs_.fitted);
}

void AppDelegate::syncSessionDemand() {
  // syncSessionDemand reports whether demand changed; only a change touches streaming and the
  // status page.
  if (demand_.syncSessionDemand(runs_.calibrationSession.has_value(), runs_.accuracySession.has_value())) {
    if (client_) client_->setStreamingDesired(demand_.hasDemand());
    updateStatusPage(std::nullopt);
  }
}

void AppDelegate::onDemandChange(std::uint64_t clientId, bool wantsGaze) {
  // Same as the session sync, but for one relay client's demand.
  if (demand_.updateRelayClient(clientId, wantsGaze)) {
    if (client_) client_->setStreamingDesired(demand_.hasDemand());
    updateStatusPage(std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Finishing runs

void AppDelegate::finishCalibration(const std::vector<GazeCalibrationSample>& samples) {
  // The new map is already in force; the samples file is a convenience whose
  // failure changes nothing.
  GazeCalibrationStore::write(samples, GazeCalibrationStore::directory() / GazeCalibrationStore::kSamplesFileName);
}

void AppDelegate::finishAccuracy(const GazeCalibrationSession& run) {
  // No result means nothing is saved, logged, queued or shown.
  std::optional<GazeAccuracyResult> result = runs_.measure(run, physicalWidth_, physicalHeight_);
  if (!result) return;
  // The save is tried before any step, so the step list knows whether it succeeded.
  const std::optional<fs::path> saved = saveMeasuredCalibration();
  // accuracyFinishSteps fixes the order. Steps after adoption see the saved path in
  // calibrationPath_.
  for (AccuracyStep step : accuracyFinishSteps(saved.has_value())) {
    switch (step) {
      case AccuracyStep::reportSaveFailure:
        logErr(calibrationNotSavedLine(calibrationPath_));
        presentCalibrationSaveError();
        break;
      case AccuracyStep::adoptSavedCalibration:
        calibrationPath_ = *saved;
        calibrationInForce_ = CalibrationInForceValue::file;
        // Pinned so later scans keep listing the saved file.
        pinnedProfiles_.push_back(*saved);
        break;
      case AccuracyStep::appendAccuracyLog:
        appendAccuracyLog(*result);
        break;
      case AccuracyStep::enqueueAccuracyReport:
        enqueueAccuracyReport(*result);
        break;
      case AccuracyStep::writeSummaryLine:
        writeStandardError(accuracySummaryLine(*result, calibrationPath_));
        break;
      case AccuracyStep::refreshProfiles:
        refreshProfiles(/*force=*/true);
        break;
      case AccuracyStep::presentResultCard:
        presentResultOverlay(*result);
        break;
    }
  }
}

std::optional<fs::path> AppDelegate::saveMeasuredCalibration() {
  // A model id given at start-up wins over the one the engine reports.
  const std::optional<std::string> modelForName = runtimeModelId_ ? runtimeModelId_ : engineModelId();
  const std::string stem = GazeCalibrationStore::calibrationStem(modelForName, runtimeReleaseId_, calibrationPath_);
  // Saved into the storage directory, with the current wall time passed along.
  return GazeCalibrationStore::saveCalibration(runs_.fitted, stem, calibrationStorageDirectory_, wallTimeNow());
}

void AppDelegate::appendAccuracyLog(const GazeAccuracyResult& result) {
  AccuracyLogContext context;
  context.now = std::chrono::system_clock::now();
  context.engineModelId = engineModelId();
  context.profileName = profileName_;
  context.calibrationPath = calibrationPath_;
  context.physicalWidth = physicalWidth_;
  context.physicalHeight = physicalHeight_;
  // The log goes to the store directory, not to the planned storage directory.
  appendAccuracyLogLine(GazeCalibrationStore::directory(), accuracyLogEntry(context, result));
}

void AppDelegate::enqueueAccuracyReport(const GazeAccuracyResult& result) {
  // Without an outbox or any of the model id, release id or engine, nothing is queued and no
  // uploader starts.
  if (!accuracyOutbox_ || !runtimeModelId_ || !runtimeReleaseId_ || !runtimeEngine_) return;
  AccuracyReportContext context{std::chrono::system_clock::now(),
                                *runtimeModelId_,
                                *runtimeReleaseId_,
                                appVersion_,
                                *runtimeEngine_,
                                deviceClass_,
                                physicalWidth_,
                                physicalHeight_};
  try {
    // A report that cannot be built or queued is logged and stays local, and the uploader is not
    // started for it.
    GazeAccuracyReport report = GazeAccuracyReport::make(accuracyReportInput(context, result));
    accuracyOutbox_->enqueue(report);
  } catch (const GazeAccuracyReportError& e) {
    logErr("accuracy report stays local: " + e.description());
    return;
  } catch (const std::exception& e) {
    logErr(std::string("accuracy report stays local: ") + e.what());
    return;
  }
  // Reached only after a successful enqueue.
  triggerAccuracyUploader();
}

void AppDelegate::triggerAccuracyUploader() {
  // At most one uploader runs at a time. A report queued while one runs does not start a second
  // process.
  if (accuracyUploadProcess_ && accuracyUploadProcess_->state() != QProcess::NotRunning) return;
  if (!accuracyUploaderURL_ || !accuracyServiceURL_ || !accuracyOutbox_) return;
  // No parent: the controller's end must not take the uploader with it.
  auto* process = new QProcess();
  process->setProgram(QString::fromStdString(accuracyUploaderURL_->string()));
  QStringList arguments;
  for (const std::string& argument :
       uploaderArguments(accuracyOutbox_->directory(), *accuracyServiceURL_, accuracyAllowInsecureService_)) {
    arguments << QString::fromStdString(argument);
  }
  process->setArguments(arguments);
  // The uploader shares vantrel's standard streams, environment and folder.
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setInputChannelMode(QProcess::ForwardedInputChannel);
  QPointer<AppDelegate> self(this);
  // The handler clears accuracyUploadProcess_ only if it still names this process, then deletes it
  // once control is back in the event loop.
  connect(process, &QProcess::finished, this, [self, process](int exitCode, QProcess::ExitStatus exitStatus) {
    const int status = uploaderStatus(exitCode, exitStatus == QProcess::CrashExit);
    if (std::optional<std::string> line = uploaderEndLine(status)) logErr(*line);
    if (self && self->accuracyUploadProcess_ == process) self->accuracyUploadProcess_ = nullptr;
    process->deleteLater();
  });
  process->start();
  // Blocks the GUI thread for up to ten seconds while the process starts.
  if (!process->waitForStarted(/*msecs=*/10000)) {
    logErr("accuracy uploader could not start: " + process->errorString().toStdString());
    // On failure, the handler is detached and accuracyUploadProcess_ stays unset, so a later
    // report can try again.
    process->disconnect(this);
    process->deleteLater();
    return;
  }
  accuracyUploadProcess_ = process;
}

// ---------------------------------------------------------------------------
// Result card, alerts, profiles

void AppDelegate::presentResultOverlay(const GazeAccuracyResult& result) {
  // Any earlier card goes first, so at most one is shown.
  removeResultOverlay();
  if (!view_) return;
  auto* card = new ResultOverlayView(result, view_);
  QPointer<AppDelegate> self(this);
  // Done leads to showStatusPage, which itself removes the card and hides the window.
  card->onDone = [self] {
    if (self) self->showStatusPage();
  };
  card->onRecalibrate = [self] {
    if (!self) return;
    self->removeResultOverlay();
    self->handleKey(CalibrationView::Key::calibrate);
  };
  // A grid layout with no margins is made once; cell 0,0 lets the card cover the whole view.
  auto* layout = qobject_cast<QGridLayout*>(view_->layout());
  if (layout == nullptr) {
    layout = new QGridLayout(view_);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  layout->addWidget(card, 0, 0);
  card->show();
  resultOverlay_ = card;
  // Focus returns to the view, so keys still reach its key handler while the card shows.
  view_->setFocus();
}

void AppDelegate::removeResultOverlay() {
  // The pointer is cleared before the card goes, so a second call during removal finds nothing to
  // remove.
  if (!resultOverlay_) return;
  ResultOverlayView* card = resultOverlay_;
  resultOverlay_ = nullptr;
  card->hide();
  if (view_ && view_->layout()) view_->layout()->removeWidget(card);
  // Deletion is deferred because this may run from inside the card's own recalibrate callback.
  card->deleteLater();
}

void AppDelegate::presentCalibrationSaveError() {
  // Over the calibration window, which may cover the whole screen above
  // other windows: an alert behind it could never be answered.
  QWidget* parent = calibrationWindowVisible() ? window_ : nullptr;
  std::unique_ptr<QMessageBox> alert(
      makeAlert(localized("alert.saveCalibration.title"), localized("alert.saveCalibration.body"), parent));
  // Blocks in a nested event loop until answered; the unique_ptr deletes the box afterwards.
  alert->exec();
}

void AppDelegate::presentProfileError(const fs::path& url) {
  logErr("calibration file rejected: " + url.string());
  // Only the file name goes into the body; the full path appears only in the log line.
  QString body = QString::fromStdString(
      formatString(Localization::shared().string("alert.badProfile.body"), url.filename().string()));
  if (statusWindowVisible()) {
    // A sheet on the status window: shown, not waited for.
    presentNotice("alert.badProfile.title", body);
    return;
  }
  std::unique_ptr<QMessageBox> alert(makeAlert(localized("alert.badProfile.title"), body, nullptr));
  alert->exec();
}

void AppDelegate::presentNotice(const char* titleKey, const QString& body) {
  // With the status window showing, the alert is window-modal on it; otherwise it is
  // application-modal. open returns at once, and the box deletes itself when closed.
  QWidget* parent = statusWindowVisible() ? statusPage_->window() : nullptr;
  QMessageBox* alert = makeAlert(localized(titleKey), body, parent);
  alert->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->open();
}

void AppDelegate::presentOpenFolderError() {
  presentNotice("alert.openFolder.title",
                QString::fromStdString(formatString(Localization::shared().string("alert.openFolder.body"),
                                                    calibrationStorageDirectory_.string())));
}

void AppDelegate::presentUpdatesUnavailable() {
  presentNotice("alert.updatesUnavailable.title", localized("alert.updatesUnavailable.body"));
}

void AppDelegate::applyProfile(const CalibrationProfile& profile) {
  // A file that cannot be read leaves the current map and path in force.
  std::optional<LinearGazeCalibration> map =
      readCalibration(profile.url, [](const std::string& line) { logErr(line); });
  if (!map) {
    presentProfileError(profile.url);
    return;
  }
  runs_.fitted = *map;
  calibrationPath_ = profile.url;
  calibrationInForce_ = CalibrationInForceValue::file;
  // The old accuracy result and its card belong to the previous map, so both are dropped.
  runs_.accuracyResult.reset();
  removeResultOverlay();
  char coefficients[160];
  // Coefficients are printed with three decimals; snprintf truncates anything longer than the
  // buffer.
  std::snprintf(coefficients, sizeof coefficients, "ax=%.3f bx=%.3f ay=%.3f by=%.3f", map->ax, map->bx, map->ay,
                map->by);
  logErr("calibration switched -> " + profile.url.string() + " (" + coefficients + ") — live on " + relayAddress());
  refreshProfiles(/*force=*/true);
  updateStatusPage(std::nullopt);
}

void AppDelegate::browseForProfile() {
  QWidget* parent = statusWindowVisible() ? statusPage_->window() : nullptr;
  // With a parent the dialog is window-modal and returns at once; without one, exec blocks. Either
  // way it deletes itself on close.
  auto* panel = new QFileDialog(parent);
  panel->setWindowTitle(localized("panel.chooseProfile"));
  panel->setLabelText(QFileDialog::LookIn, localized("panel.chooseProfile"));
  panel->setFileMode(QFileDialog::ExistingFile);
  panel->setNameFilter(QStringLiteral("JSON (*.json)"));
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setDirectory(QString::fromStdString(calibrationStorageDirectory_.string()));
  panel->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<AppDelegate> self(this);
  connect(panel, &QFileDialog::fileSelected, this, [self](const QString& file) {
    if (!self || file.isEmpty()) return;
    // The name in the file system's own encoding, not necessarily UTF-8.
    const fs::path chosen = QFile::encodeName(file).toStdString();
    std::optional<fs::path> copy = CalibrationProfileImporter::importProfile(chosen, self->calibrationStorageDirectory_);
    if (!copy) {
      self->presentProfileError(chosen);
      return;
    }
    std::optional<CalibrationProfile> profile = CalibrationProfileScanner::load(*copy);
    if (!profile) {
      self->presentProfileError(chosen);
      return;
    }
    // Pinned so later scans keep listing the imported copy.
    self->pinnedProfiles_.push_back(*copy);
    self->applyProfile(*profile);
  });
  if (parent != nullptr) {
    panel->setWindowModality(Qt::WindowModal);
    panel->open();
  } else {
    panel->exec();
  }
}

// ---------------------------------------------------------------------------
// Status item, windows, status feed

void AppDelegate::setupStatusItem() {
  // The menu is built even without a tray, because status texts are written to its first action
  // regardless.
  statusMenu_ = std::make_unique<QMenu>();
  statusTextItem_ = statusMenu_->addAction(QStringLiteral("Status: starting…"));
  statusTextItem_->setEnabled(false);
  statusMenu_->addSeparator();
  connect(statusMenu_->addAction(QStringLiteral("Recalibrate (9-point)")), &QAction::triggered, this,
          &AppDelegate::menuRecalibrate);
  connect(statusMenu_->addAction(QStringLiteral("Show window")), &QAction::triggered, this,
          &AppDelegate::menuShowWindow);
  connect(statusMenu_->addAction(localized("status.openCalibrationFolder")), &QAction::triggered, this,
          &AppDelegate::menuOpenCalibrationFolder);
  connect(statusMenu_->addAction(localized("menu.checkUpdates")), &QAction::triggered, this,
          &AppDelegate::menuCheckForUpdates);
  statusMenu_->addSeparator();
  QAction* quit = statusMenu_->addAction(QStringLiteral("Quit vantrel"));
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  // Queued, so quit runs after the menu's handler returns. Unlike the quit key, this action does
  // not stop the client or timer first.
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

  // An injected value overrides Qt's own check for a system tray.
  trayAvailable_ = environment_.systemTray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (statusPage_) statusPage_->setHint(statusPageHintKey(trayAvailable_));
  // Without a tray no status item is made, and setStatusTitle then only stores the title.
  if (!trayAvailable_) {
    logErr(noSystemTrayLine());
    return;
  }
  statusItem_ = new QSystemTrayIcon(this);
  statusItem_->setContextMenu(statusMenu_.get());
  statusItem_->setToolTip(QString::fromStdString(statusTitle_));
  statusItem_->setIcon(titleIcon(statusTitle_));
  statusItem_->show();
}

void AppDelegate::menuRecalibrate() {
  // Same sequence as starting a calibration from the status page.
  applyHideEffects(hideEffects(HideRequest::calibrationWindowShown, trayAvailable_, relayAddress()));
  showWindow();
  handleKey(CalibrationView::Key::calibrate);
}

void AppDelegate::menuShowWindow() { showStatusPage(); }

void AppDelegate::menuOpenCalibrationFolder() { openCalibrationFolder(); }

void AppDelegate::menuCheckForUpdates() {
  QPointer<AppDelegate> self(this);
  // Deferred so the menu or button handler returns before the check begins.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    GazeUpdateManager* manager = self->ensureUpdateManager();
    // A check that cannot even start (no bundle, no feed) is told in the
    // window, not only in the log.
    if (manager == nullptr || !manager->checkForUpdates()) self->presentUpdatesUnavailable();
  });
}

void AppDelegate::showWindow() {
  if (!window_) return;
  // Raising and activating put the window above others and give it keyboard focus.
  window_->show();
  window_->raise();
  window_->activateWindow();
  if (view_) view_->setFocus();
}

void AppDelegate::showStatusPage() {
  removeResultOverlay();
  if (window_) window_->hide();
  // A forced scan means the page lists any files saved since the last scan.
  refreshProfiles(/*force=*/true);
  updateStatusPage(std::nullopt);
  if (statusPage_) statusPage_->show();
}

void AppDelegate::openCalibrationFolder() {
  std::error_code ec;
  // Succeeds when the folder already exists; an error here ends the attempt before any program is
  // asked to open it.
  fs::create_directories(calibrationStorageDirectory_, ec);
  if (ec) {
    logErr("could not open calibration folder: " + ec.message());
    presentOpenFolderError();
    return;
  }
  // An injected opener takes the place of the desktop's URL handler.
  const bool opened =
      environment_.openFolder
          ? environment_.openFolder(calibrationStorageDirectory_)
          : QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(calibrationStorageDirectory_.string())));
  if (!opened) {
    logErr("could not open calibration folder: no program on this desktop shows folders");
    presentOpenFolderError();
  }
}

GazeUpdateManager* AppDelegate::ensureUpdateManager() {
  // Made on first use. A null result is not stored, so the next call tries again.
  if (updateManager_) return updateManager_.get();
  QPointer<AppDelegate> self(this);
  updateManager_ = GazeUpdateManager::forEnclosingApplication(
      environment_.executablePath, [self] { return self && !self->demand_.hasDemand(); },
      [](std::string_view line) { logErr(line); });
  return updateManager_.get();
}

void AppDelegate::refreshProfiles(bool force) {
  // Without force, a call within kProfileScanInterval of the last scan does nothing.
  if (!force && now() - lastProfileScan_ < kProfileScanInterval) return;
  // The current path is pinned first, then every saved or imported file; duplicates are passed
  // through as they are.
  std::vector<fs::path> pinned = {calibrationPath_};
  pinned.insert(pinned.end(), pinnedProfiles_.begin(), pinnedProfiles_.end());
  profiles_ = CalibrationProfileScanner::scan({standardizedPath(calibrationStorageDirectory_)}, pinned);
  // Stamped when the scan has ended: a slow scan is not followed at once by
  // the next one.
  lastProfileScan_ = now();
}

std::string AppDelegate::relayAddress() const {
  std::optional<std::uint16_t> port = relay_ ? relay_->listeningPort() : std::nullopt;
  // Uses the port actually listened on, falling back to the configured port before the relay
  // listens.
  return "127.0.0.1:" + std::to_string(port.value_or(environment_.relayPort));
}

void AppDelegate::updateStatusPage(const std::optional<RemoteGazeClient::Latest>& sample) {
  if (!statusPage_ || !client_) return;
  // A passed sample spares a second read of the client.
  const std::string status = sample ? sample->status : client_->latest().status;
  // An empty demand is passed as the idle flag.
  StatusFeedValues values = statusFeedValues(status, !demand_.hasDemand(), engineModelId(), runtimeModelId_,
                                             profiles_, calibrationInForce_, calibrationPath_);
  StatusPageController::Snapshot snapshot;
  snapshot.authorized = values.authorized;
  snapshot.licenseTag = licenseTag_;
  snapshot.engine = engineState(values.engine);
  snapshot.fps = client_->diagnostics().fps;
  snapshot.modelEngine = runtimeEngine_;
  snapshot.releaseId = runtimeReleaseId_;
  snapshot.modelId = values.modelId;
  snapshot.profiles = profiles_;
  snapshot.selected = values.selected;
  snapshot.calibrationInForce = calibrationInForce(values.calibration);
  snapshot.version = appVersion_;
  snapshot.modelReady = values.modelReady;
  statusPage_->apply(snapshot);
}

bool AppDelegate::statusWindowVisible() const {
  // False before the page exists or while it has no window.
  return statusPage_ && statusPage_->window() && statusPage_->window()->isVisible();
}

bool AppDelegate::calibrationWindowVisible() const {
  // A minimized window counts as hidden, so the tick throttles its rendering.
  return window_ && window_->isVisible() && !window_->isMinimized();
}

void AppDelegate::hideStatusPage() { applyHideEffects(hideEffects(HideRequest::statusPage, trayAvailable_, relayAddress())); }

void AppDelegate::applyHideEffects(const HideEffects& effects) {
  // Effects apply in order: hide the window, hide or minimise the page, log, then show the page
  // last, so showing wins over an earlier hide.
  QWidget* page = statusPage_ ? statusPage_->window() : nullptr;
  if (effects.hideCalibrationWindow && window_) window_->hide();
  if (effects.hideStatusPage && page) page->hide();
  if (effects.minimiseStatusPage && page) page->showMinimized();
  if (!effects.logLine.empty()) logErr(effects.logLine);
  if (effects.showStatusPage) showStatusPage();
}

}  // namespace orvant
