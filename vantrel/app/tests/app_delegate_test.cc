// The controller in one process: real engine client and relay on loopback, a
// scripted engine, the real views off-screen, the clock stepped by the test.
#include "vantrel/app/app_delegate.h"

#include <cstdlib>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include "accuracy/gaze_accuracy_outbox.h"
#include "base/bounded_json.h"
#include "base/outside_text.h"
#include "vantrel/app/tests/app_test_support.h"
#include "vantrel/calibration/gaze_calibration_store.h"
#include "vantrel/calibration/tests/test_folder.h"
#include "vantrel/ui/design_system.h"
#include "vantrel/ui/keyable_window.h"
#include "vantrel/ui/localization.h"
#include "vantrel/ui/result_card.h"
#include "vantrel/ui/status_page.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using nlohmann::json;

// Shell lines of a stand-in uploader that waits, however long it takes,
// until the file `release` exists; should the test end without letting it
// go, it ends with the test's folder.
std::string waitForRelease(const fs::path& release) {
  return "while [ ! -e '" + release.string() + "' ]; do\n  [ -d '" + release.parent_path().string() +
         "' ] || exit 9\n  sleep 0.02\ndone\n";
}

// Raw engine gaze as a known linear distortion of where the user looks.
GazePoint distort(double x, double y) { return {0.6 * x + 0.15, 0.7 * y + 0.05}; }

// The process's data folder, made before the store folder is first computed
// (once per process) and removed at the end.
class DataHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TestFolder>();
    setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    unsetenv("KELVO_ACCOUNT_EMAIL");
    unsetenv("KELVO_ACCOUNT_TOKEN");
  }
  void TearDown() override { home_.reset(); }
  static const fs::path& home() { return home_->path(); }

 private:
  static inline std::unique_ptr<TestFolder> home_;
};

const auto* const kDataHome = ::testing::AddGlobalTestEnvironment(new DataHomeEnvironment);

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureQApplication();
    ASSERT_EQ(GazeCalibrationStore::directory(), DataHomeEnvironment::home() / "data" / "Kelvo" / "gaze");
    // Each test starts with an empty store folder.
    std::error_code ec;
    fs::remove_all(GazeCalibrationStore::directory(), ec);
  }

  AppEnvironment environment(std::vector<std::string> arguments) {
    AppEnvironment env;
    env.arguments = std::move(arguments);
    env.workingFolder = home_.path();
    env.clock = [this] { return clock_; };
    env.relayPort = 0;
    env.startTimer = false;
    env.productNameFile = home_.path() / "product_name";
    return env;
  }

  // Each step: the engine sends the distorted point of the target on
  // screen, the client takes it in, the user presses SPACE when asked, one
  // tick; until an accuracy result is there. Calls `afterTick` after every
  // tick.
  void driveUntilResult(AppDelegate& app, ScriptedEngine& engine, const std::function<void()>& afterTick = {}) {
    driveUntil(app, engine, [&app] { return app.runs().accuracyResult.has_value(); }, afterTick);
    ASSERT_TRUE(app.runs().accuracyResult);
  }

  // The same steps until `done` holds.
  void driveUntil(AppDelegate& app, ScriptedEngine& engine, const std::function<bool()>& done,
                  const std::function<void()>& afterTick = {}) {
    for (int step = 0; step < 5000 && !done(); ++step) {
      ASSERT_TRUE(app.view()->target.has_value()) << "step " << step;
      const QPointF target = *app.view()->target;
      const GazePoint raw = distort(target.x(), target.y());
      const std::uint64_t seq = app.client()->latest().seq;
      engine.sendGaze(raw.x, raw.y);
      ASSERT_TRUE(waitProcessingEvents([&] { return app.client()->latest().seq > seq; }));
      const GazeCalibrationSession* run =
          app.runs().calibrationSession ? &*app.runs().calibrationSession : &*app.runs().accuracySession;
      if (!run->armedAt()) app.handleKey(CalibrationView::Key::trigger);
      clock_ += 1.0 / 60;
      app.tick();
      if (afterTick) afterTick();
    }
    ASSERT_TRUE(done());
  }

  // Starts an accuracy test from the status page and runs it to its result.
  void runAccuracyTest(AppDelegate& app, ScriptedEngine& engine) {
    app.statusPage()->onAccuracy();
    app.tick();
    ASSERT_EQ(app.view()->mode, CalibrationView::Mode::accuracy);
    driveUntilResult(app, engine);
  }

  // `line` as `app` logs it: naming the port its relay listens on in place
  // of the usual 8765 (tests let the system choose the port).
  static std::string onRelay(std::string line, AppDelegate& app) {
    EXPECT_TRUE(waitProcessingEvents([&] { return app.relay()->listeningPort().has_value(); }));
    const std::string usual = "127.0.0.1:8765";
    const size_t at = line.find(usual);
    if (at != std::string::npos && app.relay()->listeningPort()) {
      line.replace(at, usual.size(), "127.0.0.1:" + std::to_string(*app.relay()->listeningPort()));
    }
    return line;
  }

  TestFolder home_;  // this test's own files
  double clock_ = 1000;
};

TEST_F(AppDelegateTest, WholeCalibrationInOneProcess) {
  AppLogCapture log;
  ScriptedEngine engine("engine-model");
  test_support::writeFile(home_.path() / "product_name", "Test Laptop 14\n");
  const fs::path outbox = home_.path() / "outbox";
  const fs::path argvFile = home_.path() / "uploader-argv.txt";
  const fs::path uploader = home_.path() / "uploader.sh";
  test_support::writeFile(uploader, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argvFile.string() + "'\nexit 4\n");
  fs::permissions(uploader, fs::perms::owner_all);

  AppDelegate app(environment({"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed",
                               "--model-id", "m1", "--release-id", "r1", "--engine", "onnx", "--accuracy-outbox",
                               outbox.string(), "--accuracy-uploader", uploader.string(), "--accuracy-service-url",
                               "http://127.0.0.1:9/", "--accuracy-allow-insecure-service-url"}));
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app.client()->modelId().has_value(); }));
  ASSERT_TRUE(waitProcessingEvents([&] { return app.relay()->listeningPort().has_value(); }));

  // A relay client streams during the whole calibration.
  RelayClient relayClient(*app.relay()->listeningPort());
  ASSERT_TRUE(waitProcessingEvents([&] { return relayClient.connected() && !relayClient.messages().empty(); }));
  relayClient.send({{"type", "command"}, {"name", "start_streaming"}});
  ASSERT_TRUE(waitProcessingEvents([&] { return app.demand().hasDemand(); }));
  ASSERT_TRUE(waitProcessingEvents([&] { return !engine.commands().empty(); }));
  EXPECT_EQ(engine.commands().front(), "start_streaming");

  app.statusPage()->window()->hide();
  app.showWindow();
  app.handleKey(CalibrationView::Key::calibrate);
  app.tick();
  ASSERT_TRUE(app.view()->target.has_value());
  EXPECT_EQ(app.view()->mode, CalibrationView::Mode::calibrating);

  // The engine sample count when the map was fitted: gaze served from later
  // samples was calibrated with the new map.
  std::optional<std::uint64_t> seqAtFit;
  bool wasCalibrating = true;
  driveUntilResult(app, engine, [&] {
    if (wasCalibrating && !app.runs().calibrationSession) seqAtFit = app.client()->latest().seq;
    wasCalibrating = app.runs().calibrationSession.has_value();
  });
  ASSERT_TRUE(app.runs().accuracyResult);
  ASSERT_TRUE(seqAtFit);

  // The fitted map inverts the distortion; the accuracy run measures ~0 px.
  const LinearGazeCalibration& fitted = app.runs().fitted;
  EXPECT_NEAR(fitted.ax, 1 / 0.6, 1e-6);
  EXPECT_NEAR(fitted.bx, -0.15 / 0.6, 1e-6);
  EXPECT_NEAR(fitted.ay, 1 / 0.7, 1e-6);
  EXPECT_NEAR(fitted.by, -0.05 / 0.7, 1e-6);
  const GazeAccuracyResult& result = *app.runs().accuracyResult;
  EXPECT_EQ(result.perPoint.size(), 13u);
  EXPECT_NEAR(result.meanPx, 0, 1e-3);
  EXPECT_NEAR(result.maxPx, 0, 1e-3);
  EXPECT_TRUE(app.resultOverlay() != nullptr);

  // The calibration file, with the measured values, is the one in force.
  const fs::path saved = app.calibrationPath();
  EXPECT_EQ(saved.parent_path(), GazeCalibrationStore::directory());
  EXPECT_EQ(saved.filename().string().rfind("calibration_m1_r1_", 0), 0u) << saved;
  std::optional<json> file = readBoundedJson(readFile(saved));
  ASSERT_TRUE(file);
  EXPECT_NEAR((*file)["ax"].get<double>(), 1 / 0.6, 1e-6);
  EXPECT_TRUE((*file)["accuracyMeanPx"].is_number());
  EXPECT_TRUE((*file)["accuracyMedianPx"].is_number());
  EXPECT_TRUE((*file)["accuracyMaxPx"].is_number());
  EXPECT_TRUE(fs::exists(GazeCalibrationStore::directory() / "remote_calibration_samples.json"));
  ASSERT_FALSE(app.pinnedProfiles().empty());
  EXPECT_EQ(app.pinnedProfiles().back(), saved);

  // One accuracy log line.
  std::string logText = readFile(GazeCalibrationStore::directory() / "accuracy_log.jsonl");
  ASSERT_EQ(std::count(logText.begin(), logText.end(), '\n'), 1);
  std::optional<json> line = readBoundedJson(logText);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["model_id"], "engine-model");
  EXPECT_EQ((*line)["profile"], "default");
  EXPECT_EQ((*line)["calibration_file"], saved.filename().string());
  EXPECT_EQ((*line)["points"], 13);
  EXPECT_EQ((*line)["mean_px"], 0);
  EXPECT_EQ((*line)["per_point"].size(), 13u);
  EXPECT_EQ((*line)["screen"], std::to_string(static_cast<long long>(app.physicalWidth())) + "x" +
                                   std::to_string(static_cast<long long>(app.physicalHeight())));

  // One report in the outbox.
  std::vector<PendingGazeAccuracyReport> pending = GazeAccuracyOutbox(outbox).pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].report.modelID, "m1");
  EXPECT_EQ(pending[0].report.releaseID, "r1");
  EXPECT_EQ(pending[0].report.engine, "onnx");
  EXPECT_EQ(pending[0].report.deviceClass, "Test Laptop 14");
  EXPECT_EQ(pending[0].report.points.size(), 13u);

  // The uploader ran once with exactly these arguments and its status 4 was
  // logged.
  ASSERT_TRUE(waitProcessingEvents([&] { return log.contains("accuracy upload deferred (code 4)"); }));
  EXPECT_TRUE(waitProcessingEvents([&] { return app.accuracyUploadProcess() == nullptr; }));
  EXPECT_EQ(readFile(argvFile), "--upload-accuracy-outbox\n" + GazeAccuracyOutbox(outbox).directory().string() +
                                    "\n--server\nhttp://127.0.0.1:9/\n--allow-insecure-service-url\n");
  EXPECT_EQ(log.countStartingWith("accuracy upload deferred"), 1u);

  // Calibrated gaze sent to the relay client after the fit lands on targets.
  std::vector<GazePoint> targets = GazeCalibrationSession::accuracySet();
  for (const GazePoint& p : GazeCalibrationSession::calibrationGrid()) targets.push_back(p);
  size_t gazeAfterFit = 0;
  for (const json& m : relayClient.messages()) {
    if (!m.is_object() || m.value("type", "") != "gaze" || m["seq"].get<std::uint64_t>() <= *seqAtFit) continue;
    ++gazeAfterFit;
    double x = m["x"].get<double>();
    double y = m["y"].get<double>();
    bool onTarget = false;
    for (const GazePoint& t : targets) onTarget = onTarget || (std::abs(t.x - x) < 1e-6 && std::abs(t.y - y) < 1e-6);
    EXPECT_TRUE(onTarget) << "gaze " << x << ", " << y;
  }
  EXPECT_GT(gazeAfterFit, 0u);

  // A look at a point with the new map in force reaches the relay client
  // calibrated onto that point.
  const GazePoint look = distort(0.3, 0.7);
  const size_t before = relayClient.messages().size();
  engine.sendGaze(look.x, look.y);
  EXPECT_TRUE(waitProcessingEvents([&] {
    for (size_t i = before; i < relayClient.messages().size(); ++i) {
      const json& m = relayClient.messages()[i];
      if (m.value("type", "") == "gaze" && std::abs(m["x"].get<double>() - 0.3) < 1e-6 &&
          std::abs(m["y"].get<double>() - 0.7) < 1e-6) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(AppDelegateTest, TickKeepsFiringInsideMenusAndModalDialogs) {
  AppDelegate app(environment({"--remote", "127.0.0.1:1"}));
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(app.timer() != nullptr);
  app.timer()->start();
  EXPECT_EQ(app.timer()->timerType(), Qt::PreciseTimer);

  struct Case {
    const char* name;
    std::function<void(std::function<void()>& close)> open;
  };
  const Case kCases[] = {
      {"status_menu",
       [&](std::function<void()>& close) {
         close = [&] { app.statusMenu()->close(); };
         app.statusMenu()->exec(QPoint(10, 10));
       }},
      {"modal_alert",
       [&](std::function<void()>& close) {
         QMessageBox box(QMessageBox::Warning, "t", "modal");
         close = [&] { box.done(0); };
         box.exec();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::function<void()> close;
    std::uint64_t before = 0;
    std::uint64_t during = 0;
    QTimer watcher;
    watcher.setInterval(5);
    bool started = false;
    // Ticks that stopped inside the menu or dialog end the case when the
    // deadline passes, with too few ticks, rather than hanging it.
    QElapsedTimer sinceOpened;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      if (!started) {
        started = true;
        before = app.tickCount();
        sinceOpened.start();
        return;
      }
      if (app.tickCount() >= before + 10 || !close || sinceOpened.hasExpired(kDefaultWait.count())) {
        during = app.tickCount() - before;
        watcher.stop();
        if (close) close();
      }
    });
    watcher.start();
    c.open(close);
    watcher.stop();
    EXPECT_GE(during, 10u);
  }
}

TEST_F(AppDelegateTest, StatusFeedAndMenu) {
  AppLogCapture log;
  AppEnvironment env = environment({"--remote", "127.0.0.1:1", "--engine", "coreml", "--release-id", "r7"});
  env.systemTray = true;  // the status item is the way back
  AppDelegate app(std::move(env));
  app.applicationDidFinishLaunching();
  // Log lines name the port the relay listens on: known once it listens.
  ASSERT_TRUE(waitProcessingEvents([&] { return app.relay()->listeningPort().has_value(); }));
  // The menu as built.
  QStringList titles;
  for (QAction* action : app.statusMenu()->actions()) titles << (action->isSeparator() ? "-" : action->text());
  ASSERT_EQ(titles.size(), 8);
  EXPECT_EQ(titles[0], "Status: starting…");
  EXPECT_FALSE(app.statusMenu()->actions()[0]->isEnabled());
  EXPECT_EQ(titles[1], "-");
  EXPECT_EQ(titles[2], "Recalibrate (9-point)");
  EXPECT_EQ(titles[3], "Show window");
  EXPECT_EQ(titles[6], "-");
  EXPECT_EQ(titles[7], "Quit vantrel");

  // No engine: offline, not authorized; the default file is missing, so
  // nothing is selected.
  const StatusPageController::Snapshot& snapshot = app.statusPage()->snapshot();
  EXPECT_EQ(snapshot.engine, StatusPageController::EngineState::offline);
  EXPECT_FALSE(snapshot.authorized);
  EXPECT_EQ(snapshot.modelEngine, "coreml");
  EXPECT_EQ(snapshot.releaseId, "r7");
  EXPECT_FALSE(snapshot.selected);
  EXPECT_EQ(snapshot.version, "0.3.0");

  // The first tick writes the status line and title while the window is
  // hidden. Port 1 refuses at once, but the client tries again every second
  // and a busy machine may hold the test up between the wait and the tick:
  // the client stops, so that the status stays "disconnected".
  app.client()->stop();
  ASSERT_TRUE(waitProcessingEvents([&] { return app.client()->latest().status == "disconnected"; }));
  app.tick();
  EXPECT_EQ(app.statusTextItem()->text().toStdString(),
            "Gaze: Disconnected · FPS 0.0 · unknown · model ? · profile default");
  EXPECT_EQ(app.statusTitle(), "👁 …");

  // "Show window" brings up the status page and hides the calibration window.
  app.showWindow();
  app.menuShowWindow();
  EXPECT_FALSE(app.window()->isVisible());
  EXPECT_TRUE(app.statusPage()->window()->isVisible());

  // Escape hides the calibration window and says how to come back.
  app.showWindow();
  app.handleKey(CalibrationView::Key::escape);
  EXPECT_FALSE(app.window()->isVisible());
  EXPECT_TRUE(log.contains(onRelay("calibration window hidden — relaying on 127.0.0.1:8765. Use the menu-bar 👁 icon "
                                   "to Recalibrate / Show window / Quit.",
                                   app)));
}

TEST_F(AppDelegateTest, ProfileSwitchAndRejectedProfile) {
  AppLogCapture log;
  const fs::path store = GazeCalibrationStore::directory();
  fs::create_directories(store);
  test_support::writeFile(store / "calibration_a.json", R"({"ax":2,"bx":0,"ay":1,"by":0})");
  AppDelegate app(environment({"--remote", "127.0.0.1:1"}));
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(waitProcessingEvents([&] { return app.relay()->listeningPort().has_value(); }));
  // Without the default file, the newest profile of its folder is in force.
  EXPECT_EQ(app.calibrationPath(), store / "calibration_a.json");
  EXPECT_EQ(app.runs().fitted.ax, 2);

  test_support::writeFile(store / "calibration_b.json", R"({"ax":3,"bx":0.5,"ay":1,"by":0})");
  app.refreshProfiles(/*force=*/true);
  ASSERT_EQ(app.profiles().size(), 2u);
  const CalibrationProfile b = app.profiles()[0].url.filename() == "calibration_b.json" ? app.profiles()[0]
                                                                                          : app.profiles()[1];
  app.applyProfile(b);
  EXPECT_EQ(app.calibrationPath(), store / "calibration_b.json");
  EXPECT_EQ(app.runs().fitted.ax, 3);
  EXPECT_TRUE(log.contains("calibration switched -> " + (store / "calibration_b.json").string() +
                           " (ax=3.000 bx=0.500 ay=1.000 by=0.000) — live on 127.0.0.1:" +
                           std::to_string(*app.relay()->listeningPort())))
      << "the line names the port the relay listens on";
  EXPECT_EQ(app.statusPage()->snapshot().selected, store / "calibration_b.json");

  // A profile that became unreadable: the alert (a sheet on the visible
  // status window) and the map in force stays.
  test_support::writeFile(store / "calibration_a.json", "not json");
  const CalibrationProfile a = app.profiles()[0].url.filename() == "calibration_a.json" ? app.profiles()[0]
                                                                                          : app.profiles()[1];
  app.applyProfile(a);
  EXPECT_EQ(app.runs().fitted.ax, 3);
  EXPECT_EQ(app.calibrationPath(), store / "calibration_b.json");
  EXPECT_TRUE(log.contains("calibration file rejected: " + (store / "calibration_a.json").string()));
  QMessageBox* alert = app.statusPage()->window()->findChild<QMessageBox*>();
  ASSERT_TRUE(alert != nullptr);
  alert->done(0);
}

TEST_F(AppDelegateTest, OneUploaderAtATimeAndRefusedReports) {
  AppLogCapture log;
  ScriptedEngine engine("engine-model");
  const fs::path outbox = home_.path() / "outbox";
  const fs::path release = home_.path() / "release-uploader";
  const fs::path starts = home_.path() / "uploader-starts.txt";
  const fs::path uploader = home_.path() / "uploader.sh";
  // Runs until the test lets it go, then defers.
  test_support::writeFile(uploader, "#!/bin/sh\necho started >> '" + starts.string() + "'\n" +
                                        waitForRelease(release) + "exit 4\n");
  fs::permissions(uploader, fs::perms::owner_all);
  AppDelegate app(environment({"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed",
                               "--model-id", "m1", "--release-id", "r1", "--engine", "onnx", "--accuracy-outbox",
                               outbox.string(), "--accuracy-uploader", uploader.string(), "--accuracy-service-url",
                               "https://models.invalid/"}));
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app.client()->modelId().has_value(); }));

  runAccuracyTest(app, engine);
  ASSERT_TRUE(waitProcessingEvents([&] { return fs::exists(starts); }));
  ASSERT_TRUE(app.accuracyUploadProcess() != nullptr);
  // A second test while the uploader runs: its report waits in the outbox.
  runAccuracyTest(app, engine);
  EXPECT_EQ(GazeAccuracyOutbox(outbox).pending().size(), 2u);
  test_support::writeFile(release, "");
  ASSERT_TRUE(waitProcessingEvents([&] { return app.accuracyUploadProcess() == nullptr; }));
  EXPECT_EQ(readFile(starts), "started\n");
  EXPECT_EQ(log.countStartingWith("accuracy upload deferred (code 4)"), 1u);
  // Two tests, two calibration files, two log lines.
  std::string logText = readFile(GazeCalibrationStore::directory() / "accuracy_log.jsonl");
  EXPECT_EQ(std::count(logText.begin(), logText.end(), '\n'), 2);
}

TEST_F(AppDelegateTest, ReportNeedsKnownEngineKindAndModelId) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string wantFilePrefix;
    bool wantRefusedLine;
  };
  const Case kCases[] = {
      {"unknown_engine_kind", {"--model-id", "m1", "--release-id", "r1", "--engine", "tensorrt"},
       "calibration_m1_r1_", true},
      // Without --model-id the engine's model id names the file and the log
      // line, and no report is queued.
      {"engine_model_id", {"--release-id", "r1", "--engine", "onnx"}, "calibration_engine-model_r1_", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(GazeCalibrationStore::directory(), ec);
    const fs::path outbox = home_.path() / c.name;
    AppLogCapture log;
    ScriptedEngine engine("engine-model");
    std::vector<std::string> args = {"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed",
                                     "--accuracy-outbox", outbox.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    AppDelegate app(environment(args));
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app.client()->modelId().has_value(); }));
    runAccuracyTest(app, engine);
    EXPECT_EQ(app.calibrationPath().filename().string().rfind(c.wantFilePrefix, 0), 0u) << app.calibrationPath();
    EXPECT_EQ(log.contains("accuracy report stays local: invalidMetadata(\"engine\")"), c.wantRefusedLine);
    EXPECT_TRUE(GazeAccuracyOutbox(outbox).pending().empty());
    std::optional<json> line = readBoundedJson(readFile(GazeCalibrationStore::directory() / "accuracy_log.jsonl"));
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["model_id"], "engine-model");
  }
}

// The visible alert, if any, and its texts.
QMessageBox* visibleAlert() {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// Hiding a window always leaves a way back: with a tray the status item, and
// without one the status window, which then only minimises and to which Esc
// in the calibration window returns.
TEST_F(AppDelegateTest, HidingLeavesAWayBack) {
  struct Case {
    const char* name;
    bool tray;
    const char* pageLine;
    bool pageVisibleAfterHide;
    const char* escapeLine;
    bool pageVisibleAfterEscape;
  };
  const Case kCases[] = {
      {"with_tray", true,
       "status page hidden — still relaying calibrated gaze on 127.0.0.1:8765 (menu-bar 👁 to come back).", false,
       "calibration window hidden — relaying on 127.0.0.1:8765. Use the menu-bar 👁 icon to Recalibrate / Show "
       "window / Quit.",
       false},
      {"without_tray", false,
       "status page minimised — still relaying calibrated gaze on 127.0.0.1:8765 (no system tray: restore the status "
       "window to come back).",
       true,
       "calibration window hidden — relaying on 127.0.0.1:8765. Back to the status window (no system tray on this "
       "desktop).",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AppLogCapture log;
    AppEnvironment env = environment({"--remote", "127.0.0.1:1", "--windowed"});
    env.systemTray = c.tray;
    AppDelegate app(std::move(env));
    app.applicationDidFinishLaunching();
    // Log lines name the port the relay listens on: known once it listens.
    ASSERT_TRUE(waitProcessingEvents([&] { return app.relay()->listeningPort().has_value(); }));
    QWidget* page = app.statusPage()->window();
    ASSERT_TRUE(page->isVisible());

    // The page's own hide button (also its Esc and close button).
    auto* hide = page->findChild<RoundedButton*>("hideButton");
    ASSERT_NE(hide, nullptr);
    hide->click();
    EXPECT_TRUE(log.contains(onRelay(c.pageLine, app)));
    EXPECT_EQ(page->isVisible(), c.pageVisibleAfterHide);
    if (c.pageVisibleAfterHide) {
      EXPECT_TRUE(page->isMinimized());
    }

    // Esc during a calibration run.
    app.statusPage()->onCalibrate();
    app.tick();
    ASSERT_TRUE(app.window()->isVisible());
    ASSERT_TRUE(app.runs().calibrationSession);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(app.view(), &escape);
    EXPECT_FALSE(app.window()->isVisible());
    EXPECT_FALSE(app.runs().calibrationSession);
    EXPECT_TRUE(log.contains(onRelay(c.escapeLine, app)));
    EXPECT_EQ(page->isVisible(), c.pageVisibleAfterEscape);
    EXPECT_FALSE(page->isMinimized());
  }
}

// Quitting closes every window; neither the status page nor another window
// shown beside it refuses or turns it into hiding.
TEST_F(AppDelegateTest, QuitAlwaysQuits) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with_tray" : "without_tray");
    AppLogCapture log;
    AppEnvironment env = environment({"--remote", "127.0.0.1:1", "--windowed"});
    env.systemTray = tray;
    AppDelegate app(std::move(env));
    app.applicationDidFinishLaunching();
    app.showWindow();
    ASSERT_TRUE(app.statusPage()->window()->isVisible());
    ASSERT_TRUE(app.window()->isVisible());
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0) << "the quit was refused";
    guard.stop();
    EXPECT_EQ(log.countStartingWith("status page"), 0u);
    EXPECT_FALSE(app.statusPage()->window()->isVisible());
    EXPECT_FALSE(app.window()->isVisible());
  }
}

// Whatever ends the calibration window, a window stays: without a tray the
// status page is never hidden while the calibration window is up, and every
// way out of that window (Esc, its close button or the window manager's
// close, Alt+F4 among them; a run that finishes or fails and then Done)
// brings the page back restored, raised and active.
TEST_F(AppDelegateTest, EveryWayOutOfTheCalibrationWindowLeavesAWindow) {
  enum class Way { escape, close, runFinishes, runFailsToSave };
  struct Case {
    const char* name;
    bool tray;
    bool windowed;
    Way way;
  };
  const Case kCases[] = {
      {"escape_windowed", false, true, Way::escape},
      {"escape_full_screen", false, false, Way::escape},
      {"close_windowed", false, true, Way::close},
      {"close_full_screen", false, false, Way::close},
      {"run_finishes_windowed", false, true, Way::runFinishes},
      {"run_finishes_full_screen", false, false, Way::runFinishes},
      {"run_fails_to_save_full_screen", false, false, Way::runFailsToSave},
      // With a tray both windows hide; the status item is the way back.
      {"close_with_tray", true, true, Way::close},
  };
  const std::string backLine =
      "calibration window hidden — relaying on 127.0.0.1:8765. Back to the status window (no system tray on this "
      "desktop).";
  const std::string trayLine =
      "calibration window hidden — relaying on 127.0.0.1:8765. Use the menu-bar 👁 icon to Recalibrate / Show "
      "window / Quit.";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AppLogCapture log;
    ScriptedEngine engine("engine-model");
    std::vector<std::string> args = {"--remote", "127.0.0.1:" + std::to_string(engine.port())};
    if (c.windowed) args.push_back("--windowed");
    if (c.way == Way::runFailsToSave) {
      // A storage folder that cannot be made: the measured map is not saved.
      test_support::writeFile(home_.path() / "not-a-folder", "x");
      args.insert(args.end(), {"--calibration-directory", (home_.path() / "not-a-folder" / "cal").string()});
    }
    AppEnvironment env = environment(args);
    env.systemTray = c.tray;
    AppDelegate app(std::move(env));
    app.applicationDidFinishLaunching();
    // Log lines name the port the relay listens on: known once it listens.
    ASSERT_TRUE(waitProcessingEvents([&] { return app.relay()->listeningPort().has_value(); }));
    QWidget* page = app.statusPage()->window();
    ASSERT_TRUE(page->isVisible());

    // The page's own calibrate button brings up the calibration window.
    auto* calibrate = page->findChild<RoundedButton*>("calibrateButton");
    ASSERT_NE(calibrate, nullptr);
    calibrate->click();
    app.tick();
    ASSERT_TRUE(app.window()->isVisible());
    ASSERT_TRUE(app.runs().calibrationSession);
    EXPECT_EQ(page->isVisible(), !c.tray) << "without a tray the page stays behind the calibration window";

    switch (c.way) {
      case Way::escape: {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(app.view(), &escape);
        break;
      }
      case Way::close:
        // The close button, the window manager's close and Alt+F4 all come
        // as a close of the window.
        app.window()->close();
        break;
      case Way::runFinishes:
      case Way::runFailsToSave: {
        ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app.client()->modelId().has_value(); }));
        QTimer alertWatch;
        QWidget* alertParent = nullptr;
        bool alertSeen = false;
        QObject::connect(&alertWatch, &QTimer::timeout, [&] {
          if (QMessageBox* alert = visibleAlert()) {
            alertSeen = true;
            alertParent = alert->parentWidget();
            alert->done(0);
          }
        });
        alertWatch.start(5);
        driveUntilResult(app, engine);
        alertWatch.stop();
        EXPECT_EQ(alertSeen, c.way == Way::runFailsToSave);
        if (alertSeen) {
          EXPECT_EQ(alertParent, app.window()) << "the alert is over the calibration window, not behind it";
        }
        ASSERT_NE(app.resultOverlay(), nullptr);
        auto* done = app.resultOverlay()->findChild<RoundedButton*>("doneButton");
        ASSERT_NE(done, nullptr);
        done->click();
        break;
      }
    }
    EXPECT_FALSE(app.window()->isVisible());
    EXPECT_FALSE(app.runs().calibrationSession);
    if (c.tray) {
      EXPECT_FALSE(page->isVisible());
      EXPECT_TRUE(log.contains(onRelay(trayLine, app)));
      continue;
    }
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(page->isMinimized());
    EXPECT_TRUE(waitProcessingEvents([&] { return QApplication::activeWindow() == page; }));
    if (c.way == Way::escape || c.way == Way::close) {
      EXPECT_TRUE(log.contains(onRelay(backLine, app)));
    }
  }
}

// Also from a minimised page: leaving the calibration window restores it.
TEST_F(AppDelegateTest, LeavingTheCalibrationWindowRestoresAMinimisedPage) {
  AppEnvironment env = environment({"--remote", "127.0.0.1:1"});
  env.systemTray = false;
  AppDelegate app(std::move(env));
  app.applicationDidFinishLaunching();
  QWidget* page = app.statusPage()->window();
  app.statusPage()->onHide();
  ASSERT_TRUE(page->isMinimized());
  app.menuRecalibrate();
  ASSERT_TRUE(app.window()->isVisible());
  EXPECT_TRUE(page->isVisible());
  app.window()->close();
  EXPECT_FALSE(app.window()->isVisible());
  EXPECT_TRUE(page->isVisible());
  EXPECT_FALSE(page->isMinimized());
}

// Ctrl+Q quits vantrel from any of its windows, as the calibration window's
// Q does; the status page says so when there is no tray.
TEST_F(AppDelegateTest, CtrlQQuitsFromEveryWindow) {
  enum class Target { statusPage, calibrationWindowed, calibrationFullScreen, resultCard, alert };
  struct Case {
    const char* name;
    Target target;
  };
  const Case kCases[] = {
      {"status_page", Target::statusPage},
      {"calibration_window", Target::calibrationWindowed},
      {"full_screen_calibration_window", Target::calibrationFullScreen},
      {"result_card", Target::resultCard},
      {"alert", Target::alert},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AppLogCapture log;
    std::vector<std::string> args = {"--remote", "127.0.0.1:1"};
    if (c.target != Target::calibrationFullScreen) args.push_back("--windowed");
    AppEnvironment env = environment(args);
    env.systemTray = false;
    env.openFolder = [](const fs::path&) { return false; };
    AppDelegate app(std::move(env));
    app.applicationDidFinishLaunching();
    QLabel* hint = app.statusPage()->hintLabel();
    ASSERT_NE(hint, nullptr);
    EXPECT_FALSE(hint->isHidden());
    EXPECT_NE(hint->text().indexOf("Ctrl+Q"), -1) << hint->text().toStdString();

    QWidget* target = nullptr;
    switch (c.target) {
      case Target::statusPage:
        target = app.statusPage()->window()->contentView();
        break;
      case Target::calibrationWindowed:
      case Target::calibrationFullScreen:
        app.statusPage()->onCalibrate();
        target = app.view();
        break;
      case Target::resultCard: {
        app.showWindow();
        GazeAccuracyResult result;
        result.perPoint.push_back({{0.5, 0.5}, {0.5, 0.5}, 10});
        result.meanPx = result.medianPx = result.maxPx = 10;
        auto* card = new ResultOverlayView(result, app.view());  // owned by the view
        card->show();
        target = card->findChild<RoundedButton*>("doneButton");
        break;
      }
      case Target::alert:
        app.openCalibrationFolder();
        ASSERT_TRUE(waitProcessingEvents([&] { return (target = visibleAlert()) != nullptr; }));
        break;
    }
    ASSERT_NE(target, nullptr);
    QTimer::singleShot(0, target, [target] {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, QStringLiteral("\x11"));
      QApplication::sendEvent(target, &press);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0) << "Ctrl+Q did not quit";
    guard.stop();
    EXPECT_TRUE(log.contains("quitting."));
    EXPECT_FALSE(app.statusPage()->window()->isVisible());
  }
}

TEST_F(AppDelegateTest, OnlyWithoutATrayThePageHasAHint) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with_tray" : "without_tray");
    AppEnvironment env = environment({"--remote", "127.0.0.1:1"});
    env.systemTray = tray;
    AppDelegate app(std::move(env));
    app.applicationDidFinishLaunching();
    EXPECT_EQ(app.statusPage()->hintLabel()->isHidden(), tray);
  }
}

// After R resets the map, none of the listed files is in force, so the
// picker marks none; choosing one puts it in force again.
TEST_F(AppDelegateTest, NoProfileIsInForceAfterAReset) {
  const fs::path store = GazeCalibrationStore::directory();
  fs::create_directories(store);
  test_support::writeFile(store / "calibration_a.json", R"({"ax":2,"bx":0,"ay":1,"by":0})");
  AppDelegate app(environment({"--remote", "127.0.0.1:1", "--windowed"}));
  app.applicationDidFinishLaunching();
  ASSERT_EQ(app.statusPage()->snapshot().selected, store / "calibration_a.json");
  ASSERT_EQ(app.statusPage()->picker()->popUp()->currentIndex(), 0);

  app.showWindow();
  app.handleKey(CalibrationView::Key::reset);
  app.showStatusPage();
  EXPECT_EQ(app.runs().fitted.ax, 1);
  EXPECT_FALSE(app.statusPage()->snapshot().selected);
  EXPECT_EQ(app.statusPage()->picker()->popUp()->currentIndex(), -1);
  EXPECT_EQ(app.statusPage()->picker()->titleLabel()->text(), "Not calibrated yet");

  app.applyProfile(app.profiles()[0]);
  EXPECT_EQ(app.runs().fitted.ax, 2);
  EXPECT_EQ(app.statusPage()->snapshot().selected, store / "calibration_a.json");
}

// The status page names the calibration in force after what the user did:
// a calibration run's map stays in force when its accuracy run is left or
// its file cannot be written, but no file holds it, and the page says so
// rather than "not calibrated"; so it does when the file whose map is in
// force is deleted or spoilt, since that map is still served. A measured
// calibration is the new file's profile, a chosen profile is named, and a
// reset is no calibration.
TEST_F(AppDelegateTest, StatusPageNamesTheCalibrationInForce) {
  enum class Step {
    calibrateThenLeaveAccuracy,
    calibrateAndMeasure,
    calibrateAndFailToSave,
    chooseOtherProfile,
    deleteFileInForce,
    spoilFileInForce,
    reset,
  };
  struct Case {
    const char* name;
    // Calibration files already in the store: calibration_a.json (ax 2,
    // the newer, so in force at start-up) and then calibration_b.json (ax 3).
    int filesBefore;
    // The storage folder cannot be made, so no new file can be written; the
    // start-up then asks for calibration_a.json by name.
    bool storageBlocked;
    std::vector<Step> steps;
    CalibrationInForce want;
    // The picker's title in English and Chinese; empty: the title of the
    // calibration file in force.
    QString wantEn;
    QString wantZh;
    // The file in force by name, when the case knows it.
    const char* wantFile;
    // The map served, when the case knows it.
    std::optional<double> wantAx;
  };
  const QString notSavedEn = "Calibrated (not saved)";
  const QString notSavedZh = "已校准（未保存）";
  const Case kCases[] = {
      {"nothing_calibrated", 0, false, {}, CalibrationInForce::none, "Not calibrated yet", "尚未校准", nullptr, 1},
      {"file_at_start", 1, false, {}, CalibrationInForce::file, "", "", "calibration_a.json", 2},
      {"accuracy_left", 1, false, {Step::calibrateThenLeaveAccuracy}, CalibrationInForce::unsaved, notSavedEn,
       notSavedZh, nullptr, 1 / 0.6},
      {"first_calibration_accuracy_left", 0, false, {Step::calibrateThenLeaveAccuracy}, CalibrationInForce::unsaved,
       notSavedEn, notSavedZh, nullptr, 1 / 0.6},
      {"accuracy_left_then_reset", 1, false, {Step::calibrateThenLeaveAccuracy, Step::reset},
       CalibrationInForce::none, "Not calibrated yet", "尚未校准", nullptr, 1},
      {"measured_and_saved", 0, false, {Step::calibrateAndMeasure}, CalibrationInForce::file, "", "", nullptr,
       1 / 0.6},
      {"accuracy_left_then_measured", 1, false, {Step::calibrateThenLeaveAccuracy, Step::calibrateAndMeasure},
       CalibrationInForce::file, "", "", nullptr, 1 / 0.6},
      {"save_failed", 0, true, {Step::calibrateAndFailToSave}, CalibrationInForce::unsaved, notSavedEn, notSavedZh,
       nullptr, 1 / 0.6},
      {"save_failed_over_a_file", 1, true, {Step::calibrateAndFailToSave}, CalibrationInForce::unsaved, notSavedEn,
       notSavedZh, "calibration_a.json", 1 / 0.6},
      {"profile_chosen", 2, false, {Step::chooseOtherProfile}, CalibrationInForce::file, "", "",
       "calibration_b.json", 3},
      {"accuracy_left_then_profile_chosen", 2, false, {Step::calibrateThenLeaveAccuracy, Step::chooseOtherProfile},
       CalibrationInForce::file, "", "", "calibration_b.json", 3},
      {"file_in_force_deleted", 1, false, {Step::deleteFileInForce}, CalibrationInForce::unsaved, notSavedEn,
       notSavedZh, "calibration_a.json", 2},
      {"file_in_force_deleted_another_listed", 2, false, {Step::deleteFileInForce}, CalibrationInForce::unsaved,
       notSavedEn, notSavedZh, "calibration_a.json", 2},
      {"file_in_force_unreadable", 2, false, {Step::spoilFileInForce}, CalibrationInForce::unsaved, notSavedEn,
       notSavedZh, "calibration_a.json", 2},
      {"chosen_profile_deleted", 2, false, {Step::chooseOtherProfile, Step::deleteFileInForce},
       CalibrationInForce::unsaved, notSavedEn, notSavedZh, "calibration_b.json", 3},
      {"file_in_force_deleted_then_reset", 1, false, {Step::deleteFileInForce, Step::reset}, CalibrationInForce::none,
       "Not calibrated yet", "尚未校准", nullptr, 1},
  };
  const fs::path store = GazeCalibrationStore::directory();
  const fs::path blocker = home_.path() / "not-a-folder";
  test_support::writeFile(blocker, "x");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Localization::shared().setOverride(AppLanguage::en);
    std::error_code ec;
    fs::remove_all(store, ec);
    fs::create_directories(store);
    const std::pair<const char*, const char*> kFiles[] = {
        {"calibration_a.json", R"({"ax":2,"bx":0,"ay":1,"by":0})"},
        {"calibration_b.json", R"({"ax":3,"bx":0,"ay":1,"by":0})"},
    };
    for (int i = 0; i < c.filesBefore; ++i) {
      test_support::writeFile(store / kFiles[i].first, kFiles[i].second);
      const unsigned day = 10 - static_cast<unsigned>(i);
      fs::last_write_time(store / kFiles[i].first, fileTime(utcTime(2026, 3, day, 9, 0, 0, 0)));
    }
    ScriptedEngine engine("engine-model");
    std::vector<std::string> args = {"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed"};
    if (c.storageBlocked) {
      args.insert(args.end(), {"--calibration-directory", (blocker / "cal").string()});
      if (c.filesBefore > 0) args.insert(args.end(), {"--calibration", (store / kFiles[0].first).string()});
    }
    AppDelegate app(environment(args));
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app.client()->modelId().has_value(); }));
    const fs::path pathBefore = app.calibrationPath();
    for (Step step : c.steps) {
      switch (step) {
        case Step::calibrateThenLeaveAccuracy:
          app.statusPage()->onCalibrate();
          app.tick();
          driveUntil(app, engine, [&] { return !app.runs().calibrationSession && app.runs().accuracySession; });
          EXPECT_NEAR(app.runs().fitted.ax, 1 / 0.6, 1e-6) << "the new map is in force";
          app.handleKey(CalibrationView::Key::escape);
          EXPECT_EQ(app.calibrationPath(), pathBefore) << "no file was written";
          break;
        case Step::calibrateAndMeasure:
          app.statusPage()->onCalibrate();
          app.tick();
          driveUntilResult(app, engine);
          EXPECT_NE(app.calibrationPath(), pathBefore);
          break;
        case Step::calibrateAndFailToSave: {
          QTimer alertWatch;
          QString alertTitle;
          QObject::connect(&alertWatch, &QTimer::timeout, [&] {
            if (QMessageBox* alert = visibleAlert()) {
              alertTitle = alert->text();
              alert->done(0);
            }
          });
          alertWatch.start(5);
          app.statusPage()->onCalibrate();
          app.tick();
          driveUntilResult(app, engine);
          alertWatch.stop();
          EXPECT_EQ(alertTitle, "Could not save the new calibration");
          EXPECT_EQ(app.calibrationPath(), pathBefore) << "no file was written";
          break;
        }
        case Step::chooseOtherProfile: {
          app.showStatusPage();
          const std::vector<CalibrationProfile>& listed = app.profiles();
          int other = -1;
          for (size_t i = 0; i < listed.size(); ++i) {
            if (standardizedPath(listed[i].url) != standardizedPath(app.calibrationPath())) other = static_cast<int>(i);
          }
          ASSERT_GE(other, 0);
          // What choosing an item of the picker's pop-up sends.
          emit app.statusPage()->picker()->popUp()->activated(other);
          break;
        }
        case Step::deleteFileInForce:
          ASSERT_TRUE(fs::remove(app.calibrationPath()));
          break;
        case Step::spoilFileInForce:
          test_support::writeFile(app.calibrationPath(), "not json");
          break;
        case Step::reset:
          app.showWindow();
          app.handleKey(CalibrationView::Key::reset);
          break;
      }
    }
    // The periodic rescan while the status page is shown.
    app.showStatusPage();
    clock_ += AppDelegate::kProfileScanInterval + 1;
    app.tick();
    const StatusPageController::Snapshot& snapshot = app.statusPage()->snapshot();
    EXPECT_EQ(snapshot.calibrationInForce, c.want);
    EXPECT_EQ(snapshot.selected.has_value(), c.want == CalibrationInForce::file);
    if (c.wantFile != nullptr) {
      EXPECT_EQ(app.calibrationPath().filename(), c.wantFile);
    }
    if (c.wantAx) {
      EXPECT_NEAR(app.runs().fitted.ax, *c.wantAx, 1e-6) << "the map served";
    }
    ProfilePicker* picker = app.statusPage()->picker();
    QString wantEn = c.wantEn;
    QString wantZh = c.wantZh;
    if (c.want == CalibrationInForce::file) {
      EXPECT_EQ(snapshot.selected, app.calibrationPath());
      const int index = ProfilePicker::selectionIndex(app.profiles(), app.calibrationPath());
      ASSERT_GE(index, 0);
      EXPECT_EQ(picker->popUp()->currentIndex(), index);
      wantEn = wantZh = QString::fromStdString(CalibrationProfile::menuTitles(app.profiles())[index]);
    }
    EXPECT_EQ(picker->titleLabel()->text().toStdString(), wantEn.toStdString());
    // The page rebuilt in Chinese tells the same.
    Localization::shared().setOverride(AppLanguage::zh);
    EXPECT_EQ(app.statusPage()->picker()->titleLabel()->text().toStdString(), wantZh.toStdString());
  }
  Localization::shared().setOverride(AppLanguage::en);
}

// A file picked in the open panel is imported under the name the file
// system gives it, not a re-encoding of the panel's text.
TEST_F(AppDelegateTest, APickedFileImportsUnderItsOwnName) {
  const fs::path elsewhere = home_.path() / "picked";
  fs::create_directories(elsewhere);
  const fs::path picked = elsewhere / "calibration_caf\xc3\xa9 <b>1</b>.json";
  test_support::writeFile(picked, R"({"ax":4,"bx":0,"ay":1,"by":0})");
  AppDelegate app(environment({"--remote", "127.0.0.1:1"}));
  app.applicationDidFinishLaunching();
  app.browseForProfile();
  QFileDialog* panel = nullptr;
  ASSERT_TRUE(waitProcessingEvents([&] { return (panel = app.statusPage()->window()->findChild<QFileDialog*>()) != nullptr; }));
  emit panel->fileSelected(QFile::decodeName(QByteArray::fromStdString(picked.native())));
  panel->reject();
  EXPECT_EQ(app.runs().fitted.ax, 4);
  EXPECT_EQ(app.calibrationPath().parent_path(), GazeCalibrationStore::directory());
  EXPECT_EQ(app.calibrationPath().filename(), picked.filename());
}

// A minimised calibration window is off screen: its runs end as when hidden.
TEST_F(AppDelegateTest, MinimisedCalibrationWindowHasNoRuns) {
  AppDelegate app(environment({"--remote", "127.0.0.1:1", "--windowed"}));
  app.applicationDidFinishLaunching();
  app.showWindow();
  app.handleKey(CalibrationView::Key::calibrate);
  app.tick();
  ASSERT_TRUE(app.runs().calibrationSession);
  app.window()->showMinimized();
  app.tick();
  EXPECT_FALSE(app.runs().calibrationSession);
  EXPECT_FALSE(app.demand().hasDemand());
  // Back on screen, a new run collects again.
  app.showWindow();
  app.window()->showNormal();
  app.handleKey(CalibrationView::Key::calibrate);
  app.tick();
  EXPECT_TRUE(app.runs().calibrationSession);
}

// An action that cannot do its work says so in the window, in the language in
// effect, with outside texts (the folder's path) shown as they are.
TEST_F(AppDelegateTest, ActionsThatCannotWorkTellTheUser) {
  // A bundle of the right identity that names no update feed.
  const fs::path app = home_.path() / "Orvant.app";
  fs::create_directories(app / "Contents/MacOS");
  test_support::writeFile(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.brackwater.Orvant</string>"
                             "<key>CFBundleShortVersionString</key><string>0.4.0</string></dict></plist>");
  const fs::path folder = home_.path() / "<b>cal</b>";
  struct Case {
    const char* name;
    AppLanguage language;
    std::optional<fs::path> executable;
    bool updates;  // else the calibration folder
    QString title;
    QString body;
  };
  const QString path = QString::fromStdString(folder.string());
  const Case kCases[] = {
      {"updates_outside_a_bundle", AppLanguage::en, std::nullopt, true, "Cannot check for updates",
       "This copy of Orvant has no update source configured, so it cannot look for a newer version."},
      {"updates_without_a_feed", AppLanguage::zh, app / "Contents/MacOS/vantrel", true, "无法检查更新",
       "此 Orvant 副本未配置更新来源，无法查找新版本。"},
      {"folder_without_a_handler", AppLanguage::en, std::nullopt, false, "Could not open the calibration folder",
       "The folder could not be shown. Your calibration files are kept in:\n" + path},
      {"folder_without_a_handler_zh", AppLanguage::zh, std::nullopt, false, "无法打开校准文件夹",
       "无法显示该文件夹。校准文件保存在：\n" + path},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Localization::shared().setOverride(c.language);
    AppLogCapture log;
    AppEnvironment env = environment({"--remote", "127.0.0.1:1", "--calibration-directory", folder.string()});
    env.executablePath = c.executable;
    std::vector<fs::path> opened;
    env.openFolder = [&opened](const fs::path& f) {
      opened.push_back(f);
      return false;
    };
    AppDelegate controller(std::move(env));
    controller.applicationDidFinishLaunching();
    if (c.updates) {
      controller.menuCheckForUpdates();
    } else {
      controller.openCalibrationFolder();
      EXPECT_EQ(opened, std::vector<fs::path>{folder});
      EXPECT_TRUE(log.contains("could not open calibration folder: no program on this desktop shows folders"));
    }
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitProcessingEvents([&] { return (alert = visibleAlert()) != nullptr; }));
    EXPECT_EQ(alert->text(), c.title);
    EXPECT_EQ(alert->informativeText(), c.body);
    for (const QLabel* label : alert->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
      }
    }
    alert->done(0);
    waitProcessingEvents([] { return visibleAlert() == nullptr; });
  }
  Localization::shared().setOverride(AppLanguage::en);
}

// The engine's model id reaches the status menu's first line as it is: an
// "&" in it is shown, not taken as a menu mnemonic.
TEST_F(AppDelegateTest, EngineTextsInTheMenuAreShownAsTheyAre) {
  ScriptedEngine engine("m&1");
  AppDelegate app(environment({"--remote", "127.0.0.1:" + std::to_string(engine.port())}));
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(waitProcessingEvents([&] { return app.client()->modelId() == std::optional<std::string>("m&1"); }));
  clock_ += std::max(AppDelegate::kStatusPageInterval, AppDelegate::kHiddenRenderInterval);
  app.tick();
  const QString line = app.statusTextItem()->text();
  EXPECT_TRUE(line.contains("model m&&1")) << line.toStdString();
  EXPECT_EQ(QAction(line).iconText(), QString(line).replace("&&", "&")) << "shown with one ampersand";
}

// Quitting leaves a running uploader to finish on its own: killing it could
// upload a report twice.
TEST_F(AppDelegateTest, UploaderOutlivesTheController) {
  ScriptedEngine engine("engine-model");
  const fs::path outbox = home_.path() / "outbox";
  const fs::path started = home_.path() / "uploader-started";
  const fs::path finished = home_.path() / "uploader-finished";
  const fs::path uploader = home_.path() / "uploader.sh";
  const fs::path release = home_.path() / "uploader-release";
  // The uploader runs on until the test lets it go, after the controller is gone.
  test_support::writeFile(uploader, "#!/bin/sh\ntouch '" + started.string() + "'\n" + waitForRelease(release) +
                                        "touch '" + finished.string() + "'\nexit 0\n");
  fs::permissions(uploader, fs::perms::owner_all);
  auto app = std::make_unique<AppDelegate>(environment(
      {"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed", "--model-id", "m1", "--release-id",
       "r1", "--engine", "onnx", "--accuracy-outbox", outbox.string(), "--accuracy-uploader", uploader.string(),
       "--accuracy-service-url", "https://models.invalid/"}));
  app->applicationDidFinishLaunching();
  ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app->client()->modelId().has_value(); }));
  runAccuracyTest(*app, engine);
  ASSERT_TRUE(waitProcessingEvents([&] { return fs::exists(started); }));
  ASSERT_FALSE(fs::exists(finished));
  app.reset();  // as at quit
  test_support::writeFile(release, "");
  EXPECT_TRUE(waitProcessingEvents([&] { return fs::exists(finished); })) << "the uploader was killed";
}

// The start-up and accuracy summary lines carry file names that an imported
// file or a folder chooses: they reach the log escaped, one line each.
TEST_F(AppDelegateTest, SummaryLinesNameHostileFilesEscaped) {
  AppLogCapture log;
  ScriptedEngine engine("engine-model");
  const fs::path folder = home_.path() / "cal\n[gaze] forged \x1b[2J";
  const fs::path file = folder / "calibration\n[gaze] forged.json";
  fs::create_directories(folder);
  test_support::writeFile(file, R"({"ax":1,"bx":0,"ay":1,"by":0})");
  auto app = std::make_unique<AppDelegate>(environment(
      {"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed", "--calibration", file.string()}));
  app->applicationDidFinishLaunching();
  ASSERT_TRUE(waitProcessingEvents([&] { return engine.connected() && app->client()->modelId().has_value(); }));
  EXPECT_EQ(log.countStartingWith("vantrel: connecting to 127.0.0.1:" + std::to_string(engine.port()) +
                                  ", calibration=" + escapeOutsideText(file.string()) + ", screen "),
            1u);
  runAccuracyTest(*app, engine);
  ASSERT_EQ(app->calibrationPath().parent_path(), folder);
  EXPECT_EQ(log.countStartingWith("vantrel: accuracy mean="), 1u);
  bool escaped = false;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    if (line.starts_with("vantrel: accuracy mean=")) {
      escaped = line.ends_with("(active " + escapeOutsideText(app->calibrationPath().string()) + ")");
    }
  }
  EXPECT_TRUE(escaped);
}

// A scan is stamped when it ends: one that took long is not followed at once
// by the next. The clock here moves on by more than the scan interval while
// the scan lists a new file, as a slow scan would.
TEST_F(AppDelegateTest, TheProfileScanIsStampedWhenItEnds) {
  const double slowScan = AppDelegate::kProfileScanInterval + 1;
  const fs::path store = GazeCalibrationStore::directory();
  fs::create_directories(store);
  std::unique_ptr<AppDelegate> app;
  auto listed = [&](const std::string& name) {
    if (!app) return false;
    for (const CalibrationProfile& profile : app->profiles()) {
      if (profile.url.filename() == name) return true;
    }
    return false;
  };
  AppEnvironment env = environment({"--remote", "127.0.0.1:1"});
  env.clock = [&] { return clock_ + (listed("calibration_slow.json") ? slowScan : 0.0); };
  app = std::make_unique<AppDelegate>(std::move(env));
  app->applicationDidFinishLaunching();
  ASSERT_TRUE(app->statusPage()->window()->isVisible());

  test_support::writeFile(store / "calibration_slow.json", R"({"ax":2,"bx":0,"ay":1,"by":0})");
  clock_ += 10;
  app->tick();  // scans from 1010 s to 1010 s + slowScan
  ASSERT_TRUE(listed("calibration_slow.json"));

  test_support::writeFile(store / "calibration_next.json", R"({"ax":3,"bx":0,"ay":1,"by":0})");
  app->tick();  // 0 s after the scan ended, slowScan after it began
  EXPECT_FALSE(listed("calibration_next.json")) << "a scan followed the slow one at once";
  clock_ += AppDelegate::kProfileScanInterval;
  app->tick();
  EXPECT_TRUE(listed("calibration_next.json"));
}

}  // namespace
}  // namespace orvant
